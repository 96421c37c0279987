// How many complete hourly polls one meter_simulator process answers per second: 1,000 meters on
// their own loopback ports, each polled as the service does it (connect, SNRM, AARQ with high
// authentication and passes 3/4, hour profile attributes 3 and 7, the last two entries, DISC,
// close), by a number of clients at once (the benchmark argument).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "dlms/client_session.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"

namespace {

constexpr int kMeters = 1000;
constexpr int kPollTimeoutMs = 30000;

struct Meter {
    uint16_t port = 0;
    uint16_t address = 0;
};

// The simulator process, started once for all runs.
class SimulatorProcess {
public:
    bool start()
    {
        if (process_.state() == QProcess::Running)
            return true;
        QFile pw(dir_.filePath("passwords"));
        if (!pw.open(QIODevice::WriteOnly) || pw.write("Bench1234\n") < 0)
            return false;
        pw.close();
        const QString gray = dir_.filePath("gray_list.xml");
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(METER_SIMULATOR_BINARY),
                       {"--meters", QString::number(kMeters), "--port", "0", "--password-file", pw.fileName(),
                        "--gray-list", gray, "--log-level", "0", "--history-days", "62"});
        if (!process_.waitForStarted(30000))
            return false;
        for (int i = 0; i < 600 && !QFile::exists(gray); ++i)
            process_.waitForFinished(100);
        QFile f(gray);
        QDomDocument doc;
        if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f))
            return false;
        const QDomNodeList list = doc.documentElement().elementsByTagName("meter");
        for (int i = 0; i < list.size(); ++i) {
            const QDomElement m = list.at(i).toElement();
            meters_.push_back(Meter{m.attribute("port").toUShort(), m.attribute("meter_address").toUShort()});
        }
        return static_cast<int>(meters_.size()) == kMeters;
    }
    ~SimulatorProcess()
    {
        process_.terminate();
        if (!process_.waitForFinished(30000))
            process_.kill();
    }
    // User + system CPU seconds the simulator has used so far (from /proc).
    double cpu_seconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(process_.processId()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    const std::vector<Meter>& meters() const { return meters_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    std::vector<Meter> meters_;
};

SimulatorProcess& simulator()
{
    static SimulatorProcess p;
    return p;
}

// One client working through meters one after the other, on the event loop.
class Poller : public QObject {
public:
    Poller(std::vector<Meter>& queue, int& done, int& failed) : queue_(queue), done_(done), failed_(failed)
    {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { fail(); });
        next_meter();
    }
    bool busy() const { return busy_; }

private:
    enum Step { Ua, Aare, Pass4, Capture, Entries, Rows, Disc };

    void next_meter()
    {
        busy_ = !queue_.empty();
        if (!busy_)
            return;
        const Meter m = queue_.back();
        queue_.pop_back();
        dlms::SessionSettings s;
        s.client_address = 48;
        s.server_physical = m.address;
        s.authentication = dlms::Authentication::High;
        s.password = {'B', 'e', 'n', 'c', 'h', '1', '2', '3', '4'};
        session_ = std::make_unique<dlms::ClientSession>(s);
        profile_ = std::make_unique<dlms::ProfileGenericObject>(dlms::Obis(1, 0, 99, 1, 0, 255));
        rx_.clear();
        reply_.clear();
        socket_ = std::make_unique<QTcpSocket>();
        connect(socket_.get(), &QTcpSocket::connected, this, [this] { send({session_->snrm_request()}, Ua); });
        connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { on_data(); });
        connect(socket_.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { fail(); });
        timer_.start(kPollTimeoutMs);
        socket_->connectToHost(QStringLiteral("127.0.0.1"), m.port);
    }

    void send(dlms::Frames frames, Step step)
    {
        step_ = step;
        pending_ = std::move(frames);
        reply_.clear();
        write(pending_.front());
        pending_.erase(pending_.begin());
    }
    void write(const dlms::Bytes& b) { socket_->write(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size())); }

    void on_data()
    {
        const QByteArray data = socket_->readAll();
        rx_.insert(rx_.end(), data.begin(), data.end());
        while (socket_) {
            const int rc = session_->receive(rx_, reply_);
            if (rc == dlms::Incomplete)
                return;
            if (rc != dlms::Ok)
                return fail();
            if (!pending_.empty()) {  // a request segment acknowledged
                reply_.clear();
                write(pending_.front());
                pending_.erase(pending_.begin());
                continue;
            }
            if (reply_.is_more_data()) {
                dlms::Bytes next;
                if (session_->next_request(reply_, next) != dlms::Ok)
                    return fail();
                write(next);
                continue;
            }
            advance();
        }
    }

    void advance()
    {
        dlms::Frames frames;
        int rc = dlms::Ok;
        switch (step_) {
        case Ua:
            rc = session_->parse_ua(reply_);
            session_->link().set_max_info_tx(110);
            session_->link().set_max_info_rx(110);
            if (rc == dlms::Ok && (rc = session_->aarq_request(frames)) == dlms::Ok)
                return send(frames, Aare);
            break;
        case Aare:
            if ((rc = session_->parse_aare(reply_)) == dlms::Ok && (rc = session_->hls_pass3_request(frames)) == dlms::Ok)
                return send(frames, Pass4);
            break;
        case Pass4:
            if ((rc = session_->parse_hls_pass4(reply_)) == dlms::Ok && (rc = session_->get_request(*profile_, 3, frames)) == dlms::Ok)
                return send(frames, Capture);
            break;
        case Capture:
            if ((rc = session_->update_object(*profile_, 3, reply_)) == dlms::Ok && (rc = session_->get_request(*profile_, 7, frames)) == dlms::Ok)
                return send(frames, Entries);
            break;
        case Entries:
            if ((rc = session_->update_object(*profile_, 7, reply_)) == dlms::Ok &&
                (rc = session_->get_request(*profile_, 2, dlms::EntrySelector::from_count(profile_->entries_in_use() - 1, 2), frames)) == dlms::Ok)
                return send(frames, Rows);
            break;
        case Rows:
            if ((rc = session_->update_object(*profile_, 2, reply_)) == dlms::Ok && profile_->buffer().size() == 2)
                return send({session_->disconnect_request()}, Disc);
            rc = rc == dlms::Ok ? dlms::UnexpectedReply : rc;
            break;
        case Disc:
            ++done_;
            finish();
            return;
        }
        (void)rc;
        fail();
    }

    void fail()
    {
        if (!socket_)
            return;
        ++failed_;
        finish();
    }
    void finish()
    {
        timer_.stop();
        QTcpSocket* s = socket_.release();
        s->disconnect(this);
        s->abort();
        s->deleteLater();
        QTimer::singleShot(0, this, [this] { next_meter(); });
    }

    std::vector<Meter>& queue_;
    int& done_;
    int& failed_;
    bool busy_ = false;
    std::unique_ptr<QTcpSocket> socket_;
    std::unique_ptr<dlms::ClientSession> session_;
    std::unique_ptr<dlms::ProfileGenericObject> profile_;
    dlms::Bytes rx_;
    dlms::Reply reply_;
    dlms::Frames pending_;
    Step step_ = Ua;
    QTimer timer_;
};

void BM_HourlyPollOf1000Meters(benchmark::State& state)
{
    if (!simulator().start()) {
        state.SkipWithError("meter_simulator did not start");
        return;
    }
    int done = 0, failed = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::vector<Meter> queue = simulator().meters();
        const double cpu_before = simulator().cpu_seconds();
        std::vector<std::unique_ptr<Poller>> pollers;
        for (int i = 0; i < state.range(0); ++i)
            pollers.push_back(std::make_unique<Poller>(queue, done, failed));
        auto busy = [&] {
            for (auto& p : pollers)
                if (p->busy())
                    return true;
            return false;
        };
        while (busy())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        cpu += simulator().cpu_seconds() - cpu_before;
    }
    state.counters["polls"] = benchmark::Counter(done, benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
    // What one simulator CPU core would sustain: polls per second of simulator CPU time.
    state.counters["polls_per_sim_cpu_s"] = cpu > 0 ? done / cpu : 0;
}
BENCHMARK(BM_HourlyPollOf1000Meters)->Arg(1)->Arg(8)->Arg(32)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
