#pragma once
// Every shared record and enumeration in one include.
#include "enums.h"
#include "meter_records.h"
#include "status_records.h"
#include "task_records.h"
