#pragma once
// One simulated meter: its settings, clock, relay, secret, profiles and event logs, and the COSEM
// services on its objects. The state outlives connections; sessions borrow it.
#include <memory>
#include <vector>

#include "dlms/acse.h"
#include "dlms/security_context.h"
#include "dlms/xdlms.h"
#include "sim_counters.h"
#include "sim_faults.h"
#include "sim_generator.h"

namespace sim {

struct MeterSettings {
    uint32_t number = 0;
    uint16_t physical_address = 16;
    dlms::Authentication authentication = dlms::Authentication::High;
    dlms::Bytes secret;
    // Suite 0: the policy asked of every xDLMS request, the keys (the same for every meter of a
    // run) and this meter's own system title.
    dlms::SecurityPolicy security = dlms::SecurityPolicy::None;
    dlms::CipherKeys keys;
    dlms::SecretKey master_key;
    dlms::Bytes system_title;
    int64_t clock_offset = 0;      // seconds the clock is ahead of simulated time at start
    double drift_per_day = 0;      // seconds the clock gains per simulated day
    uint32_t profile_entries = 1024;
    uint32_t history_days = 62;    // profiles and logs are filled this far back at start
    double events_per_day = 2;     // per event log, on average
    uint16_t max_pdu = 512;        // server max receive/send PDU
    uint16_t max_info = 110;       // largest HDLC information field accepted
    uint64_t seed = 1;
    std::vector<FaultSpec> faults;
    bool wrapper = false;          // its TCP port speaks the wrapper of IEC 62056-47, not HDLC
};

// What the objects need to know about the association a request arrives on.
struct AssociationView {
    uint8_t client_sap = 16;
    dlms::Authentication mechanism = dlms::Authentication::None;
    uint32_t conformance = 0;
    uint16_t client_max_pdu = 0;
    uint16_t server_max_pdu = 0;
    bool associated = false;
    // The public client of a meter that wants a password: identification only, read only.
    bool public_only = false;
    uint8_t interface = 3;  // as event logs record it: 1 optical, 2 RS-485, 3 TCP
};

struct ObjectEntry;

// Conformance bits this meter offers: block transfer with get, get, set, selective access, action.
uint32_t server_conformance();

class MeterModel {
public:
    MeterModel(MeterSettings settings, const SimClock& clock);
    ~MeterModel();
    MeterModel(const MeterModel&) = delete;
    MeterModel& operator=(const MeterModel&) = delete;

    const MeterSettings& settings() const { return settings_; }
    uint32_t number() const { return settings_.number; }
    const dlms::Bytes& secret() const { return secret_; }
    MeterCounters& counters() { return counters_; }
    // The meter's security context: its keys, its own counter and the counters it has seen.
    dlms::SecurityContext& security() { return security_; }
    // A new association of the client with this system title: counters it used before stay refused.
    [[nodiscard]] int begin_ciphered_association(const dlms::Bytes& client_title);
    // After every request the meter opened: the client's counter is remembered for good.
    void remember_client_counter();
    // Keys taken by a key transfer go in force here, after the answer that confirms it was ciphered
    // under the old ones.
    void apply_transferred_keys();
    const MeterCounters& counters() const { return counters_; }

    LocalSeconds clock_now() const;
    bool relay_connected() const { return relay_connected_; }
    // Fills profiles and logs up to the meter's clock; called before every request is served.
    void catch_up();
    const ProfileTable* table(const dlms::Obis& logical_name) const;
    void record_event(int log, const std::array<uint32_t, 4>& cells);

    // Services; each returns a data-access-result / action-result (0 success).
    int get(const dlms::CosemRef& ref, uint8_t selector, const dlms::Value* parameters, const AssociationView& view,
            dlms::Value& out);
    int set(const dlms::CosemRef& ref, const dlms::Value& value, const AssociationView& view);
    int action(const dlms::CosemRef& ref, const dlms::Value* parameter, const AssociationView& view,
               dlms::Value& return_data, bool& has_return_data);

private:
    const ObjectEntry* find(const dlms::CosemRef& ref, int& result) const;
    ProfileTable* table_mut(const dlms::Obis& logical_name);
    void generate_until(LocalSeconds now);
    void set_clock(LocalSeconds t);
    dlms::Value object_list() const;
    dlms::Value association_attribute(const dlms::Obis& ln, int index, const AssociationView& view, int& result) const;
    int clock_get(int index, dlms::Value& out) const;
    int clock_set(int index, const dlms::Value& value);
    int clock_action(int method, const dlms::Value* parameter);
    int relay_action(int method, const dlms::Value* parameter);
    int change_secret(const dlms::Value* parameter);
    int security_setup_get(int index, dlms::Value& out) const;
    int key_transfer(const dlms::Value* parameter);

    MeterSettings settings_;
    const SimClock& clock_;
    MeterCounters counters_;
    dlms::Bytes secret_;
    dlms::SecurityContext security_;
    std::vector<std::pair<dlms::Bytes, uint32_t>> client_counters_;  // by client system title
    dlms::CipherKeys keys_;            // in force
    dlms::CipherKeys transferred_;     // taken by a key transfer, in force after its answer
    bool keys_transferred_ = false;
    AssociationView acting_;  // who is writing or calling, for the event logs
    int64_t offset_ = 0;
    int16_t time_zone_ = 0;
    bool relay_connected_ = true;
    uint8_t control_mode_ = 1;
    std::vector<ObjectEntry> objects_;
    std::vector<std::unique_ptr<ProfileTable>> tables_;  // hour, day, month, event logs 0..9
    LoadShape shape_;
    std::array<uint64_t, 4> totals_{};     // energy registers at the last processed hour
    LocalSeconds generated_until_ = 0;     // last hour boundary processed
    std::array<LocalSeconds, kEventLogs> next_event_{};
    std::array<Rng, kEventLogs> event_rng_;
    std::array<uint8_t, kEventLogs> last_event_code_{};
};

}  // namespace sim
