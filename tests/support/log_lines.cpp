#include "log_lines.h"

#include <QString>
#include <QtGlobal>

#include <easylogging++.h>

namespace {
std::string trimmed(const std::string& text)
{
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

class CapturingDispatch : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override
    {
        const el::LogMessage* message = data->logMessage();
        if (message->logger()->id() != "default")
            return;
        const char* level = message->level() == el::Level::Warning ? "WARNING: "
            : message->level() == el::Level::Info                  ? "INFO: "
                                                                   : "OTHER: ";
        captured_log_lines().push_back(level + trimmed(message->message()));
    }
};

void capture_qt_message(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtDebugMsg)
        captured_log_lines().push_back("DEBUG: " + text.toStdString());
}
} // namespace

std::vector<std::string>& captured_log_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

void install_log_line_capture(bool quiet)
{
    static const bool installed = [quiet] {
        el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
        if (quiet) {
            el::Loggers::getLogger("default");
            el::Configurations silent;
            silent.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
            silent.setGlobally(el::ConfigurationType::ToFile, "false");
            el::Loggers::reconfigureAllLoggers(silent);
        }
        el::Helpers::installLogDispatchCallback<CapturingDispatch>("test_log_lines");
        return true;
    }();
    (void)installed;
    // Every time: another capture of the same test binary may have put Qt's own handler back.
    qInstallMessageHandler(capture_qt_message);
}
