#pragma once
// Two connected pseudo-terminals made by socat, as a stand-in for a serial line.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    bool ok() const { return ok_; }
    QString meter_side() const { return dir_.filePath(QStringLiteral("meter")); }
    QString service_side() const { return dir_.filePath(QStringLiteral("service")); }
    void break_line();  // ends socat: both sides lose their peer

private:
    QTemporaryDir dir_;
    QProcess socat_;
    bool ok_ = false;
};
