#pragma once
// The service's command line: what to do, and where.
#include <QString>
#include <QStringList>

struct CommandLine {
    enum class Action { Run, Help, Version, CheckConfig, Error };
    Action action = Action::Run;
    // --workdir DIR: where the service keeps its files; empty: the current directory.
    QString workdir;
    // --check-config [DIR]: the directory to check; empty: the working directory.
    QString check_dir;
    // For Action::Error: what was wrong, in one line.
    QString error;
};

// `arguments` without the program name.
CommandLine parse_command_line(const QStringList& arguments);
QString usage_text();
