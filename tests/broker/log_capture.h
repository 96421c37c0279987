#pragma once
// Collects what the link writes: Qt debug lines in memory, easylogging++ lines in a file.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList debug_lines() const;
    int count_debug(const QString& line) const;
    QString easylog_text() const;

private:
    QTemporaryDir dir_;
};
