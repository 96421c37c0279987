#pragma once
// A DLMS client for the simulator tests: dlms::ClientSession over a real QTcpSocket (or a serial
// port), waiting by running the event loop so that an in-process simulator keeps answering.
#include <QIODevice>
#include <memory>

#include "dlms/client_session.h"

namespace sim_test {

constexpr int kTimedOut = -1000;     // no complete answer before the deadline
constexpr int kConnectionLost = -1001;

dlms::Bytes bytes_of(const char* text);

class SimClient {
public:
    // Client SAP and mechanism as the service picks them: 16 none, 32 low, 48 high.
    static dlms::SessionSettings settings(uint16_t physical, dlms::Authentication auth, const char* password);

    explicit SimClient(const dlms::SessionSettings& settings, int timeout_ms = 20000);
    ~SimClient();

    bool connect_tcp(uint16_t port);
    // A connection opened by the other side (a meter that called in).
    void take_device(std::unique_ptr<QIODevice> device) { device_ = std::move(device); }
    bool open_serial(const QString& device);
    bool connected() const;
    void set_timeout(int ms) { timeout_ms_ = ms; }

    int snrm();
    int associate();  // AARQ, and passes 3/4 for high
    int open(uint16_t port);  // connect, SNRM, associate
    int get(dlms::CosemObject& obj, int attribute);
    int get(dlms::CosemObject& obj, int attribute, const dlms::EntrySelector& sel);
    int get(dlms::CosemObject& obj, int attribute, const dlms::RangeSelector& sel);
    int set(const dlms::CosemObject& obj, int attribute, const dlms::Value& value);
    int action(const dlms::CosemObject& obj, int method, const dlms::Value* parameter);
    int disconnect();

    // Sends the frames of one request (each after the previous one's RR) and follows segments
    // and blocks to the end of the answer.
    int exchange(const dlms::Frames& frames);
    void send(const dlms::Bytes& bytes);
    // Raw bytes of the next answer: the first bytes, and what follows until `quiet_ms` pass
    // without more (for faults that garble frames).
    dlms::Bytes read_raw(int quiet_ms);
    // Waits until the peer closes the connection (true) or `ms` pass (false).
    bool wait_closed(int ms);

    dlms::ClientSession& session() { return session_; }
    const dlms::Reply& reply() const { return reply_; }
    template <class T> T& object(uint16_t class_id, const char* ln)
    {
        dlms::CosemObject* o = session_.objects().find(class_id, ln);
        if (o == nullptr)
            o = session_.objects().add(dlms::create_object(class_id, ln));
        return dynamic_cast<T&>(*o);
    }

private:
    int wait_reply();

    dlms::ClientSession session_;
    std::unique_ptr<QIODevice> device_;
    dlms::Bytes rx_;
    dlms::Reply reply_;
    int timeout_ms_;
};

void spin_once();  // runs the event loop for a short while
long long now_ms();

// Runs the event loop until `done` holds (true) or `ms` pass (false).
template <class F> bool spin_until(F done, int ms)
{
    const long long deadline = now_ms() + ms;
    while (!done()) {
        if (now_ms() > deadline)
            return false;
        spin_once();
    }
    return true;
}

}  // namespace sim_test
