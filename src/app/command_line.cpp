#include "command_line.h"

namespace {
bool is_option(const QString& argument)
{
    return argument.startsWith(QLatin1Char('-'));
}

CommandLine failed(const QString& error)
{
    CommandLine line;
    line.action = CommandLine::Action::Error;
    line.error = error;
    return line;
}
} // namespace

CommandLine parse_command_line(const QStringList& arguments)
{
    CommandLine line;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        const bool has_value = argument.contains(QLatin1Char('='));
        const QString value = argument.section(QLatin1Char('='), 1);
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (argument == QLatin1String("--version")) {
            line.action = CommandLine::Action::Version;
        } else if (name == QLatin1String("--workdir")) {
            if (has_value)
                line.workdir = value;
            else if (i + 1 < arguments.size() && !is_option(arguments[i + 1]))
                line.workdir = arguments[++i];
            if (line.workdir.isEmpty())
                return failed(QStringLiteral("--workdir needs a directory"));
        } else if (name == QLatin1String("--check-config")) {
            line.action = CommandLine::Action::CheckConfig;
            // The directory is optional: only a following argument that is no option is taken.
            if (has_value)
                line.check_dir = value;
            else if (i + 1 < arguments.size() && !is_option(arguments[i + 1]))
                line.check_dir = arguments[++i];
            if (has_value && line.check_dir.isEmpty())
                return failed(QStringLiteral("--check-config= needs a directory"));
        } else if (is_option(argument)) {
            return failed(QStringLiteral("unknown option %1").arg(argument));
        } else {
            return failed(QStringLiteral("unexpected argument %1").arg(argument));
        }
    }
    return line;
}

QString usage_text()
{
    return QStringLiteral(
        "Usage: spodes_to_varnok5 [--workdir DIR]\n"
        "       spodes_to_varnok5 [--workdir DIR] --check-config [DIR]\n"
        "       spodes_to_varnok5 --help | --version\n"
        "\n"
        "Polls the electricity meters of gray_list.xml over DLMS/COSEM and publishes their readings\n"
        "to a RabbitMQ broker; runs until it is stopped (SIGTERM or SIGINT).\n"
        "\n"
        "  --workdir DIR         keep settings.ini, gray_list.xml, meters_tasks.xml, easylog.conf and\n"
        "                        the database in DIR (default: the current directory)\n"
        "  --check-config [DIR]  read settings.ini, gray_list.xml and meters_tasks.xml of DIR (default:\n"
        "                        the working directory) as the service does, print every problem and\n"
        "                        exit with 0 when there is none, 1 otherwise; connects to nothing and\n"
        "                        creates or changes no file\n"
        "  --version             print the version and the commit the program was built from\n"
        "  --help                print this text\n"
        "\n"
        "Exit status: 1 when another instance runs or the service cannot start; 2 for a wrong command line.\n");
}
