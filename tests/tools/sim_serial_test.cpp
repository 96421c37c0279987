// Meters on a serial line (an RS-485 bus), through a pseudo-terminal pair made by socat.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "dlms/cosem_data.h"
#include "sim_fixture.h"

using namespace sim_test;

namespace {

TEST_F(SimTest, meters_on_a_serial_line_answer_by_address)
{
    const QString socat = QStandardPaths::findExecutable("socat");
    if (socat.isEmpty())
        GTEST_SKIP() << "socat is not installed";
    QTemporaryDir dir;
    const QString meter_end = dir.filePath("meter"), client_end = dir.filePath("client");
    QProcess pty;
    // raw and echo=0 keep the terminals from altering or repeating the binary frames. The links
    // give both ends known names in the temporary directory.
    pty.start(socat, {"pty,raw,echo=0,link=" + meter_end, "pty,raw,echo=0,link=" + client_end});
    ASSERT_TRUE(pty.waitForStarted(30000));
    // A started process does not mean that the links exist yet, so the test waits for both.
    ASSERT_TRUE(spin_until([&] { return QFile::exists(meter_end) && QFile::exists(client_end); }, 30000));

    sim::SimulatorConfig c = test_config(2);
    c.serial_device = meter_end;
    start(c);
    // Both meters share the one line, so only the HDLC address decides which of them answers. The
    // clients take turns because they open the same end.
    for (std::size_t i = 0; i < 2; ++i) {
        SimClient cl(SimClient::settings(address(i), dlms::Authentication::High, "12345678"));
        ASSERT_TRUE(cl.open_serial(client_end));
        ASSERT_EQ(cl.snrm(), 0);
        ASSERT_EQ(cl.associate(), 0);
        auto& number = cl.object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
        ASSERT_EQ(cl.get(number, 2), 0);
        EXPECT_EQ(number.value().text(), std::to_string(12345678 + i));
        EXPECT_EQ(cl.disconnect(), 0);
    }
    // The simulator lets go of its end before socat takes the pair away.
    sim_.reset();
    pty.terminate();
    pty.waitForFinished(30000);
}

}  // namespace
