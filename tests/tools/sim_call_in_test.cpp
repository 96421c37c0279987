// Meters that call the concentrator: the simulator dials out, answers on the connection it
// opened (the all-station address included, the public association for identification) and
// dials again after the concentrator closes.
#include <QTcpServer>
#include <QTcpSocket>

#include "dlms/cosem_data.h"
#include "dlms/object_collection.h"
#include "sim_call_in.h"
#include "sim_fixture.h"

namespace {

using namespace sim_test;
using dlms::Authentication;

// The all-station address in its four-byte form: logical device 1, physical 0x3FFF.
constexpr uint16_t kAllStationPhysical = 0x3FFF;

struct CallInCase {
    const char* name;
    Authentication meter_auth;
    uint16_t physical;  // what the concentrator addresses: the meter's own address or all-station
    uint8_t size;
};

TEST_F(SimTest, meter_calls_in_is_identified_and_calls_again_after_a_close)
{
    const CallInCase cases[] = {
        {"high_meter_all_station", Authentication::High, kAllStationPhysical, 4},
        {"low_meter_own_address", Authentication::Low, 0, 0},
    };
    for (const CallInCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTcpServer concentrator;
        ASSERT_TRUE(concentrator.listen(QHostAddress::LocalHost, 0));
        sim::SimulatorConfig config = test_config();
        config.authentication = c.meter_auth;
        config.call_in = QStringLiteral("127.0.0.1:%1").arg(concentrator.serverPort());
        start(config);
        for (int call = 1; call <= 2; ++call) {
            ASSERT_TRUE(spin_until([&] { return concentrator.hasPendingConnections(); }, 20000)) << "call " << call;
            QTcpSocket* socket = concentrator.nextPendingConnection();
            socket->setParent(nullptr);
            dlms::SessionSettings s =
                SimClient::settings(c.physical != 0 ? c.physical : address(), Authentication::None, "");
            s.server_address_size = c.size;
            SimClient cl(s);
            cl.take_device(std::unique_ptr<QIODevice>(socket));
            ASSERT_EQ(cl.snrm(), 0) << "call " << call;
            ASSERT_EQ(cl.associate(), 0) << "call " << call;
            auto& number = cl.object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
            ASSERT_EQ(cl.get(number, 2), 0);
            EXPECT_EQ(number.attribute(2).text(), "12345678");
            auto& name = cl.object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.42.0.0.255");
            ASSERT_EQ(cl.get(name, 2), 0);
            const dlms::Value value = name.attribute(2);
            EXPECT_EQ(std::string(value.bytes().begin(), value.bytes().end()), "SIM12345678");
        }  // the client closes the connection here
        sim_.reset();
    }
}

TEST(CallInAddress, host_and_port_are_taken_from_the_text)
{
    struct Row {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } rows[] = {
        {"127.0.0.1:4059", true, "127.0.0.1", 4059},  {"concentrator.local:1", true, "concentrator.local", 1},
        {"[::1]:4059", true, "::1", 4059},            {"::1:4059", true, "::1", 4059},
        {"127.0.0.1", false, "", 0},                  {":4059", false, "", 0},
        {"127.0.0.1:0", false, "", 0},                {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:port", false, "", 0},
    };
    for (const Row& r : rows) {
        QString host;
        uint16_t port = 0;
        EXPECT_EQ(sim::parse_call_in(QString::fromLatin1(r.text), host, port), r.ok) << r.text;
        if (!r.ok)
            continue;
        EXPECT_EQ(host.toStdString(), r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
}

}  // namespace
