#pragma once
// The JSON form of a gray-list entry used by "set_gray_list" and "get_gray_list". An entry is
// taken exactly as sent or refused: nothing is cut, rounded or read as 0.
#include "gray_list_xml.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <optional>

// The entries of "set_gray_list" in order, or nothing when any entry is bad; every bad member
// adds one line to `errors` naming the entry by index (and its modem_id where it has one).
// Members this service does not know are collected in `unknown` and otherwise ignored.
std::optional<std::vector<GrayListParameters>> gray_meters_from_json(const QJsonArray& entries, QStringList& errors,
                                                                     QSet<QString>& unknown);
// The meter numbers of "delete_from_gray_list", or nothing when any is not one.
std::optional<std::vector<uint32_t>> meter_numbers_from_json(const QJsonArray& ids, QStringList& errors);
// Every number as it is stored.
QJsonObject gray_meter_to_json(const GrayListParameters& meter);
// A textual IPv4 or IPv6 address, or a host name of letters, digits and hyphens.
bool usable_host(const QString& host);
