#pragma once
// The "var_type"/"val" attributes of a task value in "meters_tasks.xml". Integers, booleans and
// floats stay decimal in "val", as files have always held them; byte strings (octet, visible and
// UTF-8 strings, dates, times, date-times given as bytes) go to "hex"; a date-time given as
// calendar fields is "dd.MM.yyyy hh:mm:ss" in "val".
#include "task_records.h"

#include <QDomElement>

TypedValue typed_value_from_xml(const QDomElement& e);
void typed_value_to_xml(QDomElement& e, const TypedValue& value);
