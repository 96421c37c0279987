#include "gray_meter_list_settings.h"

#include "atomic_file.h"

#include <QFile>

#include <easylogging++.h>

namespace {
const QString kFileName = QStringLiteral("gray_list.xml");
// A file of thousands of broken entries names the first ones and counts the rest.
constexpr int kWarningsShown = 100;
} // namespace

GrayMeterListSettings::GrayMeterListSettings()
{
    if (!load_gray_list_from_file())
        CLOG(WARNING, "default") << "Can't load gray meter list file" << kFileName.toStdString();
}

bool GrayMeterListSettings::load_gray_list_from_file()
{
    QFile file(kFileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    file.close();
    QStringList warnings;
    const bool parsed = parse_gray_list_xml(text, meters_, nullptr, &warnings);
    for (int i = 0; i < warnings.size() && i < kWarningsShown; ++i)
        CLOG(WARNING, "default") << kFileName.toStdString() << warnings.at(i).toStdString();
    if (warnings.size() > kWarningsShown)
        CLOG(WARNING, "default") << kFileName.toStdString() << "and" << warnings.size() - kWarningsShown
                                 << "more values read as 0 or cut to 16 bits";
    return parsed;
}

bool GrayMeterListSettings::save_to_file()
{
    QString error;
    // The file holds the meters' passwords: only the service's own user may read it.
    if (!write_file_atomically(kFileName, gray_list_to_xml(meters_), QFile::ReadOwner | QFile::WriteOwner,
                               &error)) {
        CLOG(WARNING, "default") << "Can't save file" << kFileName.toStdString() << "Error:" << error.toStdString();
        return false;
    }
    return true;
}

void GrayMeterListSettings::set_gray_list(const std::vector<GrayListParameters>& meters)
{
    meters_.clear();
    for (const GrayListParameters& meter : meters)
        meters_.emplace(meter.meter_id, meter);
    save_to_file();
}

void GrayMeterListSettings::set_gray_list(const GrayList& meters)
{
    meters_ = meters;
    save_to_file();
}

void GrayMeterListSettings::set_element_gray_list(const GrayListParameters& meter)
{
    meters_[meter.meter_id] = meter;
}

void GrayMeterListSettings::change_password_for_meter(uint32_t meter_id, const std::string& password)
{
    const auto it = meters_.find(meter_id);
    if (it == meters_.end())
        return;
    it->second.password = password;
    save_to_file();
}

bool GrayMeterListSettings::change_keys_for_meter(uint32_t meter_id, const key_transfer::NewKeys& keys)
{
    const auto it = meters_.find(meter_id);
    if (it == meters_.end())
        return false;
    if (keys.block_cipher_key.is_set())
        it->second.block_cipher_key = keys.block_cipher_key;
    if (keys.authentication_key.is_set())
        it->second.authentication_key = keys.authentication_key;
    return save_to_file();
}

const GrayList& GrayMeterListSettings::get_gray_list_meters() const
{
    return meters_;
}
