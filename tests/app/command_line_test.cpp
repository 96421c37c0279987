// The service binary's command line, run as an operator runs it: each option, a wrong one, and the
// configuration check on real files in a scratch directory.
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
QByteArray packaged_settings()
{
    QFile f(PACKAGED_SETTINGS);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QByteArray kGoodGrayList = "<!DOCTYPE gray_list_meters>\n<gray_list_meters>\n"
                                 " <meter meter_id=\"12345678\" password=\"pw\" meter_address=\"17\" ip=\"10.0.0.5\" "
                                 "port=\"4059\"/>\n"
                                 " <meter meter_id=\"12345679\" password=\"pw\" meter_address=\"18\" ip=\"\" port=\"0\" "
                                 "channel=\"rs485\" baud=\"19200\" parity=\"even\" stop_bits=\"1\"/>\n"
                                 "</gray_list_meters>\n";

struct Case {
    const char* name;
    QStringList arguments;              // "DIR" stands for the scratch directory
    QMap<QString, QByteArray> files;    // written into the scratch directory first
    int exit_code;
    QStringList stdout_has;
    QStringList stderr_has;
};

struct ProgramRun {
    int exit_code = -1;
    QString out;
    QString err;
};

// Name, size and modification time of every file: a check must leave all three as they were.
QStringList snapshot(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        entries << QStringLiteral("%1 %2 %3")
                       .arg(it.fileInfo().filePath())
                       .arg(it.fileInfo().size())
                       .arg(it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    entries.sort();
    return entries;
}

ProgramRun run_service(const QStringList& arguments, const QString& working_dir)
{
    QProcess process;
    process.setWorkingDirectory(working_dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), working_dir);
    process.setProcessEnvironment(env);
    process.start(SERVICE_BINARY, arguments);
    ProgramRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST(CommandLineTest, each_option_answers_without_starting_the_service)
{
    const QByteArray good = packaged_settings();
    ASSERT_FALSE(good.isEmpty());
    const QByteArray broken_ini = QByteArray(good)
                                      .replace("wait_meter_timeout=1", "wait_meter_timeout=0")
                                      .replace(";max_sessions=256", "max_sessions=lots")
                                      .replace("queue_type=classic", "queue_typo=quorum")
                                      .replace("listen=", "listen=anywhere");
    const Case cases[] = {
        {"help", {"--help"}, {}, 0, {"Usage: spodes_to_varnok5", "--check-config [DIR]", "--workdir DIR"}, {}},
        {"version", {"--version"}, {}, 0, {"spodes_to_varnok5 1.0.2 Build: 15.03.2024 12:17\ncommit "}, {}},
        {"unknown option", {"--verbose"}, {}, 2, {}, {"unknown option --verbose", "Usage: spodes_to_varnok5"}},
        {"stray argument", {"settings.ini"}, {}, 2, {}, {"unexpected argument settings.ini", "Usage:"}},
        {"workdir without a directory", {"--workdir"}, {}, 2, {}, {"--workdir needs a directory", "Usage:"}},
        {"workdir that does not exist", {"--workdir", "DIR/none"}, {}, 1, {}, {"cannot work in"}},
        {"packaged settings, no gray list yet", {"--check-config", "DIR"}, {{"settings.ini", good}}, 0,
         {"settings.ini: ok", "gray_list.xml: ok (none", "meters_tasks.xml: ok (none", "No problems found in"}, {}},
        {"good files in the working directory given by --workdir", {"--workdir", "DIR", "--check-config"},
         {{"settings.ini", good}, {"gray_list.xml", kGoodGrayList}}, 0, {"gray_list.xml: ok (2 meters)"}, {}},
        {"no settings.ini", {"--check-config", "DIR"}, {}, 1,
         {"settings.ini: missing", "1 problem found in"}, {}},
        {"settings.ini that is no INI file", {"--check-config=DIR"},
         {{"settings.ini", "[rabbit_settings\nconn_path amqp://x\n\x01\x02"}}, 1,
         {"settings.ini: not an INI file"}, {}},
        {"settings.ini with unusable values", {"--check-config", "DIR"}, {{"settings.ini", broken_ini}}, 1,
         {"settings.ini: [uspd_params] wait_meter_timeout: \"0\" is not a time-out in seconds",
          "settings.ini: Unusable uspd_params/max_sessions in settings.ini : lots (1 to 4096); using the number sized at start",
          "settings.ini: [rabbit_settings] queue_typo: unknown key",
          "settings.ini: [metrics] listen: \"anywhere\" is not a numeric address and port", "4 problems found"},
         {}},
        {"retry pauses that are no minutes", {"--check-config", "DIR"},
         {{"settings.ini", QByteArray(good).replace("daily_pauses_min=30,120,360", "daily_pauses_min=30,soon")}}, 1,
         {"settings.ini: [retries] daily_pauses_min: \"soon\" is not a pause of 1 to 44640 minutes; the default is "
          "used",
          "1 problem found"},
         {}},
        {"inbound listener with unusable identification limits", {"--check-config", "DIR"},
         {{"settings.ini", good + "\n[inbound]\nlisten=0.0.0.0:4060\nframing=hdcl\nidentify_timeout_s=0\n"
                                  "max_unidentified=100000\nmax_unidentifed=5\n"}},
         1,
         {"settings.ini: Unusable inbound/framing in settings.ini : hdcl (hdlc or wrapper); using hdlc",
          "settings.ini: Unusable inbound/identify_timeout_s in settings.ini : 0 (5 to 600); using 30",
          "settings.ini: Unusable inbound/max_unidentified in settings.ini : 100000 (1 to 1024); using 64",
          "settings.ini: [inbound] max_unidentifed: unknown key", "4 problems found"},
         {}},
        {"broker URL that does not parse", {"--check-config", "DIR"},
         {{"settings.ini", QByteArray(good).replace("conn_path=amqp://spodes@localhost:5672/",
                                                    "conn_path=amqp://spodes@localhost:5672/,http://elsewhere/")}},
         1, {"[rabbit_settings] conn_path: entry 2 is not an AMQP URL"}, {}},
        {"gray list with a bad entry", {"--check-config", "DIR"},
         {{"settings.ini", good},
          {"gray_list.xml", QByteArray(kGoodGrayList)
                                .replace("</gray_list_meters>",
                                         " <meter meter_id=\"12x\" password=\"\" meter_address=\"1\" ip=\"h\" "
                                         "port=\"70000\"/>\n <meter meter_id=\"12345678\" password=\"p\" "
                                         "meter_address=\"2\" ip=\"h\" port=\"1\"/>\n</gray_list_meters>")}},
         1,
         {"gray_list.xml: line 5: meter_id=\"12x\" is not a meter number", "gray_list.xml: line 5: no password",
          "gray_list.xml: line 5: port=\"70000\" is not a TCP port",
          "gray_list.xml: line 6: meter 12345678 is listed again (first on line 3)", "4 problems found"},
         {}},
        {"gray list that is not XML", {"--check-config", "DIR"},
         {{"settings.ini", good}, {"gray_list.xml", "<gray_list_meters><meter"}}, 1,
         {"gray_list.xml: line 1: not well-formed XML"}, {}},
        {"task file that is not XML", {"--check-config", "DIR"},
         {{"settings.ini", good}, {"meters_tasks.xml", "<tasks><task>"}}, 1,
         {"meters_tasks.xml: not well-formed XML"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (auto it = c.files.begin(); it != c.files.end(); ++it) {
            QFile f(dir.filePath(it.key()));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(it.value());
        }
        QStringList arguments;
        for (const QString& argument : c.arguments)
            arguments << QString(argument).replace(QStringLiteral("DIR"), dir.path());
        const QStringList before = snapshot(dir.path());
        // Started elsewhere, so that only --workdir or the check's argument can lead it to the files.
        QTemporaryDir elsewhere;
        const ProgramRun run = run_service(arguments, elsewhere.path());
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out.toStdString() << run.err.toStdString();
        for (const QString& text : c.stdout_has)
            EXPECT_TRUE(run.out.contains(text)) << text.toStdString() << "\nin:\n" << run.out.toStdString();
        for (const QString& text : c.stderr_has)
            EXPECT_TRUE(run.err.contains(text)) << text.toStdString() << "\nin:\n" << run.err.toStdString();
        // Nothing created or changed where the files are, nor where the program was started.
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_TRUE(snapshot(elsewhere.path()).isEmpty()) << snapshot(elsewhere.path()).join('\n').toStdString();
    }
}

TEST(CommandLineTest, version_names_a_commit_or_says_it_is_unknown)
{
    QTemporaryDir dir;
    const ProgramRun run = run_service({"--version"}, dir.path());
    const QRegularExpression commit(QStringLiteral("\ncommit ([0-9a-f]{12}(-dirty)?|unknown)\n$"));
    EXPECT_TRUE(commit.match(run.out).hasMatch()) << run.out.toStdString();
}
} // namespace
