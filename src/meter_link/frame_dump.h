#pragma once
// Hex text of HDLC and wrapper frames for the debug log with secrets blanked out as "**": the calling
// authentication value of an AARQ (with low authentication that is the password itself), the
// value of a write of the association's secret (class 15, attribute 7) and the parameter of
// change_HLS_secret (class 15, method 2). A secret cut by HDLC segmentation is blanked on into
// the following segments, so one FrameDump must see every frame of one direction in order.
#include <QByteArray>
#include <QString>

class FrameDump {
public:
    QString text(const QByteArray& frame);

private:
    int carry_ = 0;  // bytes of a secret that continue in the next segment
};
