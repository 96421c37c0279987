// meter_read: checks a meter from the field before it goes into the gray list.
#include "meter_reader.h"

#include <QCoreApplication>
#include <QTextStream>

#include <easylogging++.h>

#include <cstdio>

namespace {

bool g_trace = false;

// The service's debug stream carries the frame dumps (authentication values masked); the
// service's own log lines are not this program's output.
void message_handler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_trace)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

void silence_service_log()
{
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    silence_service_log();

    ReadOptions options;
    QString error;
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (!parse_read_options(arguments, QProcessEnvironment::systemEnvironment(), options, error)) {
        err << "meter_read: " << error << Qt::endl << "meter_read --help shows the options" << Qt::endl;
        return MeterReader::Usage;
    }
    if (options.help) {
        out << read_usage() << Qt::endl;
        return 0;
    }
    g_trace = options.trace;
    qInstallMessageHandler(message_handler);

    MeterReader reader(options, out, err);
    QObject::connect(&reader, &MeterReader::finished, &app, [](int code) { QCoreApplication::exit(code); },
                     Qt::QueuedConnection);
    reader.start();
    return QCoreApplication::exec();
}
