// The command line of meter_simulator. Passwords come from files only: a command line is
// visible to every user of the machine.
#include <QCommandLineParser>

#include "sim_config.h"

namespace sim {

namespace {

bool to_number(const QString& text, double lo, double hi, double& out)
{
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok || !(d >= lo && d <= hi))
        return false;
    out = d;
    return true;
}

bool to_whole(const QString& text, quint64 lo, quint64 hi, quint64& out)
{
    bool ok = false;
    const quint64 v = text.toULongLong(&ok);
    if (!ok || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

bool configure_from_command_line(const QStringList& arguments, SimulatorConfig& c, QString& error, bool& help)
{
    help = false;
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Simulates SPODES electricity meters speaking DLMS/COSEM over HDLC, "
                                               "on TCP ports or a serial line. SIGUSR1 prints the counters of every "
                                               "meter; SIGINT/SIGTERM print them and exit."));
    const QCommandLineOption help_opt({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption meters(QStringLiteral("meters"), QStringLiteral("Number of meters (default 1)."), QStringLiteral("N"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("First TCP port; meter i listens on P+i (default 4059; 0: any free port)."), QStringLiteral("P"));
    const QCommandLineOption shared(QStringLiteral("shared-port"), QStringLiteral("All meters on port P, told apart by HDLC address."));
    const QCommandLineOption wrapper(QStringLiteral("wrapper"), QStringLiteral("Every meter on its TCP port speaks the wrapper (IEC 62056-47) instead of HDLC."));
    const QCommandLineOption call_in(QStringLiteral("call-in"), QStringLiteral("Every meter connects to HOST:PORT (and again after a close) instead of listening."), QStringLiteral("HOST:PORT"));
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("ADDR"));
    const QCommandLineOption serial(QStringLiteral("serial"), QStringLiteral("Serve the meters on this serial device instead of TCP."), QStringLiteral("DEVICE"));
    const QCommandLineOption baud(QStringLiteral("baud"), QStringLiteral("Serial baud rate (default 9600)."), QStringLiteral("RATE"));
    const QCommandLineOption auth(QStringLiteral("auth"), QStringLiteral("Authentication the meters require: none (client 16), low (client 32), high (client 48) or high_gmac (client 48, needs --key-file) (default high)."), QStringLiteral("MECH"));
    const QCommandLineOption password_file(QStringLiteral("password-file"), QStringLiteral("File with the passwords: a line PASSWORD for every meter, lines NUMBER:PASSWORD per meter."), QStringLiteral("FILE"));
    const QCommandLineOption security(QStringLiteral("security"), QStringLiteral("Ciphering the meters require of every request: none (default), authenticated, encrypted or authenticated_encrypted (needs --key-file)."), QStringLiteral("POLICY"));
    const QCommandLineOption key_file(QStringLiteral("key-file"), QStringLiteral("File with the lines block_cipher_key=<32 hex>, authentication_key=<32 hex> and optionally master_key=<32 hex>, for every meter."), QStringLiteral("FILE"));
    const QCommandLineOption gray_list(QStringLiteral("gray-list"), QStringLiteral("Write the matching gray_list.xml for the service here (mode 0600)."), QStringLiteral("OUT"));
    const QCommandLineOption event_logs(QStringLiteral("event-logs"), QStringLiteral("On SIGUSR2, write every meter's event logs here."), QStringLiteral("OUT"));
    const QCommandLineOption gray_list_ip(QStringLiteral("gray-list-ip"), QStringLiteral("IP address written into the gray list (default: the listen address)."), QStringLiteral("ADDR"));
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("JSON configuration file (see README.md)."), QStringLiteral("FILE.json"));
    const QCommandLineOption first_number(QStringLiteral("first-number"), QStringLiteral("Number of the first meter (default 12345678)."), QStringLiteral("NUMBER"));
    const QCommandLineOption start_time(QStringLiteral("start-time"), QStringLiteral("Simulated time at start, yyyy-MM-ddTHH:mm:ss local, or now (default)."), QStringLiteral("TIME"));
    const QCommandLineOption speed(QStringLiteral("speed"), QStringLiteral("Simulated seconds per real second (default 1; 0 stops time)."), QStringLiteral("X"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Random seed of the meter data (default 1)."), QStringLiteral("N"));
    const QCommandLineOption entries(QStringLiteral("profile-entries"), QStringLiteral("Capacity of every profile and event log (default 1024)."), QStringLiteral("N"));
    const QCommandLineOption history(QStringLiteral("history-days"), QStringLiteral("Days of data the meters hold at start (default 62)."), QStringLiteral("N"));
    const QCommandLineOption fault(QStringLiteral("fault"), QStringLiteral("Fault for every meter, kind[,from=N][,count=N][,probability=P][,delay_ms=N][,result=N]; repeatable. Kinds: %1.").arg(QString::fromStdString(fault_names())), QStringLiteral("FAULT"));
    const QCommandLineOption log_level(QStringLiteral("log-level"), QStringLiteral("0 counters only, 1 one line per event (default), 2 also hex of every frame."), QStringLiteral("N"));
    const QCommandLineOption inactivity(QStringLiteral("inactivity-timeout"), QStringLiteral("Seconds of silence before a connection is closed (default 120)."), QStringLiteral("S"));
    p.addOptions({help_opt, meters, port, shared, wrapper, call_in, listen, serial, baud, auth, password_file, security, key_file, gray_list, gray_list_ip, event_logs, config,
                  first_number, start_time, speed, seed, entries, history, fault, log_level, inactivity});
    if (!p.parse(arguments)) {
        error = p.errorText();
        return false;
    }
    if (p.isSet(help_opt)) {
        help = true;
        error = p.helpText();
        return true;
    }
    if (!p.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument \"%1\" (passwords belong in a --password-file)").arg(p.positionalArguments().front());
        return false;
    }
    if (p.isSet(config) && !load_config_file(p.value(config), c, error))
        return false;

    quint64 n = 0;
    double d = 0;
    auto bad = [&error](const QCommandLineOption& o, const QString& what) {
        error = QStringLiteral("--%1: %2").arg(o.names().front(), what);
        return false;
    };
    if (p.isSet(meters)) {
        if (!to_whole(p.value(meters), 1, 100000, n))
            return bad(meters, QStringLiteral("1..100000"));
        c.meters = static_cast<int>(n);
        c.meter_list.clear();
    }
    if (p.isSet(port)) {
        if (!to_whole(p.value(port), 0, 65535, n))
            return bad(port, QStringLiteral("0..65535"));
        c.first_port = static_cast<uint16_t>(n);
    }
    if (p.isSet(shared))
        c.shared_port = true;
    if (p.isSet(wrapper))
        c.wrapper = true;
    if (p.isSet(call_in))
        c.call_in = p.value(call_in);
    if (p.isSet(listen))
        c.listen = p.value(listen);
    if (p.isSet(serial))
        c.serial_device = p.value(serial);
    if (p.isSet(baud)) {
        if (!to_whole(p.value(baud), 50, 4000000, n))
            return bad(baud, QStringLiteral("50..4000000"));
        c.baud = static_cast<qint32>(n);
    }
    if (p.isSet(auth)) {
        const QString a = p.value(auth);
        if (a == QLatin1String("none"))
            c.authentication = dlms::Authentication::None;
        else if (a == QLatin1String("low"))
            c.authentication = dlms::Authentication::Low;
        else if (a == QLatin1String("high"))
            c.authentication = dlms::Authentication::High;
        else if (a == QLatin1String("high_gmac"))
            c.authentication = dlms::Authentication::HighGmac;
        else
            return bad(auth, QStringLiteral("none, low, high or high_gmac"));
    }
    if (p.isSet(security) && !security_from_name(p.value(security), c.security))
        return bad(security, QStringLiteral("none, authenticated, encrypted or authenticated_encrypted"));
    if (p.isSet(key_file) && !read_key_file(p.value(key_file), c, error))
        return false;
    if (p.isSet(password_file) && !read_password_file(p.value(password_file), c, error))
        return false;
    if (p.isSet(gray_list))
        c.gray_list = p.value(gray_list);
    if (p.isSet(gray_list_ip))
        c.gray_list_ip = p.value(gray_list_ip);
    if (p.isSet(event_logs))
        c.event_logs = p.value(event_logs);
    if (p.isSet(first_number)) {
        if (!to_whole(p.value(first_number), 0, 4294967295ull, n))
            return bad(first_number, QStringLiteral("0..4294967295"));
        c.first_number = static_cast<uint32_t>(n);
    }
    if (p.isSet(start_time) && !parse_start_time(p.value(start_time), c.start_time))
        return bad(start_time, QStringLiteral("yyyy-MM-ddTHH:mm:ss or now"));
    if (p.isSet(speed)) {
        if (!to_number(p.value(speed), 0, 1e6, d))
            return bad(speed, QStringLiteral("0..1000000"));
        c.speed = d;
    }
    if (p.isSet(seed)) {
        if (!to_whole(p.value(seed), 0, ~0ull, n))
            return bad(seed, QStringLiteral("a whole number"));
        c.seed = n;
    }
    if (p.isSet(entries)) {
        if (!to_whole(p.value(entries), 1, 1000000, n))
            return bad(entries, QStringLiteral("1..1000000"));
        c.profile_entries = static_cast<uint32_t>(n);
    }
    if (p.isSet(history)) {
        if (!to_whole(p.value(history), 0, 3660, n))
            return bad(history, QStringLiteral("0..3660"));
        c.history_days = static_cast<uint32_t>(n);
    }
    if (p.isSet(fault)) {
        c.faults.clear();
        for (const QString& spec : p.values(fault)) {
            FaultSpec f;
            std::string why;
            if (!parse_fault(spec.toStdString(), f, why))
                return bad(fault, QString::fromStdString(why));
            c.faults.push_back(f);
        }
    }
    if (p.isSet(log_level)) {
        if (!to_whole(p.value(log_level), 0, 2, n))
            return bad(log_level, QStringLiteral("0, 1 or 2"));
        c.log_level = static_cast<int>(n);
    }
    if (p.isSet(inactivity)) {
        if (!to_whole(p.value(inactivity), 1, 86400, n))
            return bad(inactivity, QStringLiteral("1..86400"));
        c.inactivity_timeout = static_cast<int>(n);
    }
    return true;
}

}  // namespace sim
