#pragma once
// Payloads of the load profiles and event logs (class 7): on entries_in_use it asks for the rows to
// read, on the buffer it emits one payload per row.
#include "entries_in_use_table.h"
#include "ivarnok5_creator.h"
#include "read_position_settings.h"
#include "read_position_store.h"
#include "row_request_plan.h"

#include "dlms/cosem_profile_generic.h"

#include <QDateTime>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

class Varnok5FromProfileGenericCreator : public IVarnok5Creator {
    Q_OBJECT
public:
    using CaptureObjects = std::vector<dlms::CaptureObject>;
    // Log number of an event log: the fifth value group of its logical name.
    enum DLMS_ARCH_index : uint8_t {
        ARCH_U = 0, ARCH_I, ARCH_RELE, ARCH_PROG, ARCH_EXT, ARCH_COM, ARCH_ACCSESS, ARCH_DIAGNOS, ARCH_TG_POW,
        ARCH_QUALITY
    };

    // With read positions enabled, the rows delivered per meter table are remembered in their file,
    // so a poll reads on from there; otherwise every poll chooses rows from the counts alone.
    explicit Varnok5FromProfileGenericCreator(const ReadPositionSettings& positions = ReadPositionSettings::disabled());

    bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                        const MeterExchangeScript& script, bool ok) override;
    void clear_creator_data() override;

    // Empty for a table that is neither a load profile nor an event log.
    QByteArray generate_profile_varnok5(const std::string& meter, const std::string& table, const QStringList& cells,
                                        const CaptureObjects& capture_objects, int64_t index);
    QByteArray generate_hour_profile_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_day_profile_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_month_profile_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    void add_obises_data(QByteArray& payload, const QStringList& cells, const CaptureObjects& capture_objects);

    QByteArray generate_events_U_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_I_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Rele_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Prog_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Ext_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Com_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Accsess_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Diagnos_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Tg_Pow_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_Quality_varnok5(const QStringList& cells, const CaptureObjects& capture_objects);
    QByteArray generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(const QStringList& cells,
                                                                          const CaptureObjects& capture_objects,
                                                                          DLMS_ARCH_index log);
    QByteArray generate_events_Com_Access_Telesig_varnok5(const QStringList& cells,
                                                          const CaptureObjects& capture_objects, DLMS_ARCH_index log);

    int64_t get_entires_in_use(std::string_view meter, std::string_view table) const;
    void insert_entires_in_use(std::string_view meter, std::string_view table, uint64_t count);

    static int VarnokAdd_index_header(QByteArray& payload, uint16_t head_value, uint16_t send_index);
    static int VarnokAdd_OBIS_valU32(QByteArray& payload, uint32_t value);
    static QDateTime parse_date_time_from_string(const QString& text);

public slots:
    void remove_entires_in_use_by_meter(std::string_view meter);
    void remove_entires_in_use_by_meter_obis(std::string_view meter, std::string_view table);

    // Null when read positions are switched off.
    ReadPositionStore* read_positions() const { return positions_.get(); }
    // `task` is due at `due` (the controller's local time): its load profiles that have no read
    // position yet remember it, so that their first read starts from the rows of that time.
    void note_task_due(const MeterExchangeTask& task, const QDateTime& due);

private:
    void request_rows(const dlms::ProfileGenericObject& profile, const std::string& table,
                      const DeviceDescription& meter, const MeterExchangeScript& script);
    bool send_rows(const dlms::ProfileGenericObject& profile, const std::string& table, const DeviceDescription& meter,
                   const MeterExchangeScript& script);
    // With read positions: attribute 7 and attribute 8 replies, and the rows delivered.
    void request_rows_by_position(uint64_t count, const std::string& table, const DeviceDescription& meter,
                                  const MeterExchangeScript& script);
    void capacity_read(const dlms::ProfileGenericObject& profile, const std::string& table,
                       const DeviceDescription& meter, const MeterExchangeScript& script);
    void follow_plan(const RowRequestPlan& plan, const std::string& table, const DeviceDescription& meter,
                     const MeterExchangeScript& script);
    // Index of row k of n in the meter's table, as the read that fetched the rows implies.
    int64_t row_index(const MeterExchangeScript& script, int64_t stored_count, int64_t k, int64_t n) const;
    // True when a read by entry found a later row at the entry delivered last: the table filled up
    // and dropped its oldest entries unseen. The rows are then asked for again by capture time.
    bool entries_moved(const dlms::ProfileGenericObject& profile, const std::string& table,
                       const DeviceDescription& meter, const MeterExchangeScript& script);
    // Rows at the start of a read by entry that were delivered before: a read by capture time can
    // deliver records written after the count it was planned with, so the entry delivered last may
    // hold an earlier row than the last one delivered. Rows up to that one are skipped.
    std::size_t rows_delivered_before(const dlms::ProfileGenericObject& profile, const std::string& table,
                                      const DeviceDescription& meter, const MeterExchangeScript& script) const;
    // A read by capture time that starts after the row delivered last: the meter overwrote rows
    // while they were not read (a long hold or outage). Said once, with the count where it is known.
    void report_overwritten(const dlms::ProfileGenericObject& profile, const std::string& table,
                            const DeviceDescription& meter, const ReadPosition& before);
    void rows_delivered(const dlms::ProfileGenericObject& profile, const std::string& table,
                        const DeviceDescription& meter, const MeterExchangeScript& script, bool own_read);
    // An event log seen for the first time sends nothing, but its newest entry is read for its
    // capture time: should the log already be full, later records can only be found by time.
    bool baseline_read(const dlms::ProfileGenericObject& profile, const std::string& table,
                       const DeviceDescription& meter, const MeterExchangeScript& script);
    // Capture time of cell 0 as payload time: local seconds since the epoch plus the offset.
    uint32_t payload_time(const QString& capture_time, QDateTime* parsed = nullptr) const;
    QByteArray event_payload(const QStringList& cells, const CaptureObjects& capture_objects, DLMS_ARCH_index log,
                             int tail_cells);

    EntriesInUseTable entries_in_use_;
    std::unique_ptr<ReadPositionStore> positions_;
    Backpressure* gate_ = nullptr;
    uint32_t max_rows_per_poll_ = 0;
    int first_read_max_back_h_ = 48;
    // (meter, table) whose newest entry was asked for at first contact and has not come yet.
    std::set<std::pair<std::string, std::string>> baseline_pending_;
    // (meter, table) whose rows were asked for from its read position and have not come yet: only
    // such an answer moves the position. Rows a task selects itself (by time or entry, e.g. an
    // operator's read of last week) are sent, but must not move it past rows not yet read.
    std::set<std::pair<std::string, std::string>> own_reads_;
    std::string current_meter_;
    std::string current_table_;
    int64_t current_index_ = 0;
};
