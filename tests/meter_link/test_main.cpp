// The meter link needs a Qt event loop; the service's log lines stay out of the test output unless
// METER_LINK_TEST_VERBOSE is set.
#include <QCoreApplication>

#include <easylogging++.h>
#include <gtest/gtest.h>

namespace {
void quiet(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
    if (qEnvironmentVariableIsEmpty("METER_LINK_TEST_VERBOSE")) {
        qInstallMessageHandler(quiet);
        el::Configurations c;
        c.setToDefault();
        c.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        c.setGlobally(el::ConfigurationType::ToFile, "false");
        el::Loggers::reconfigureAllLoggers(c);
    }
    return RUN_ALL_TESTS();
}
