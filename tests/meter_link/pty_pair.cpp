#include "pty_pair.h"

#include "test_support.h"

#include <QFileInfo>

PtyPair::PtyPair()
{
    socat_.setProgram(QStringLiteral("socat"));
    socat_.setArguments({QStringLiteral("pty,raw,echo=0,link=") + meter_side(),
                         QStringLiteral("pty,raw,echo=0,link=") + service_side()});
    socat_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    socat_.start();
    ok_ = socat_.waitForStarted(10000) && run_until([this] {
              return QFileInfo::exists(meter_side()) && QFileInfo::exists(service_side());
          }, 20000);
}

PtyPair::~PtyPair()
{
    break_line();
}

void PtyPair::break_line()
{
    if (socat_.state() == QProcess::NotRunning)
        return;
    socat_.terminate();
    if (!socat_.waitForFinished(10000)) {
        socat_.kill();
        socat_.waitForFinished(10000);
    }
}
