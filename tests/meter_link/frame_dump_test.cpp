// Hex dumps of frames never show the authentication value or a new secret.
#include "frame_dump.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QString masked(int n)
{
    QStringList parts;
    for (int i = 0; i < n; ++i)
        parts << QStringLiteral("**");
    return parts.join(QLatin1Char(' '));
}

// AARQ of the recorded high-level association: the client challenge follows AC 12.
const char* kAarqHigh =
    "7E A0 4C 03 21 10 3E 61 E6 E6 00 60 3E A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 02 "
    "AC 12 80 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1E 5D FF FF "
    "1B 0B 7E";

// A low-level AARQ laid out by the ACSE rules, password "12345678" (31..38) in the calling
// authentication value; check sequences left as zeros, the dump does not look at them.
const char* kLowAarqApdu =
    "60 36 A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 01 AC 0A 80 08 31 32 33 34 35 36 37 38 "
    "BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 7E 1F FF FF";

QByteArray i_frame(const QByteArray& info, bool segmented)
{
    const int length = 2 + 2 + 1 + 1 + 2 + info.size() + 2;
    QByteArray f;
    f.append('\x7E');
    f.append(static_cast<char>((segmented ? 0xA8 : 0xA0) | ((length >> 8) & 0x07)));
    f.append(static_cast<char>(length & 0xFF));
    f.append(hex("02 23 41 10 00 00"));
    f.append(info);
    f.append(hex("00 00 7E"));
    return f;
}

TEST(FrameDump, challenge_of_a_high_level_aarq_is_masked)
{
    FrameDump dump;
    const QString text = dump.text(hex(kAarqHigh));
    EXPECT_TRUE(text.startsWith(QStringLiteral("7E A0 4C 03 21 10 3E 61 E6 E6 00 60 3E A1 09")));
    EXPECT_TRUE(text.contains(QStringLiteral("AC 12 ") + masked(18) + QStringLiteral(" BE 10 04 0E")));
    EXPECT_FALSE(text.contains(QStringLiteral("00 11 22 33")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("1B 0B 7E")));
}

TEST(FrameDump, password_of_a_low_level_aarq_is_masked)
{
    FrameDump dump;
    const QString text = dump.text(i_frame(hex("E6 E6 00") + hex(kLowAarqApdu), false));
    EXPECT_TRUE(text.contains(QStringLiteral("AC 0A ") + masked(10) + QStringLiteral(" BE 10")));
    EXPECT_FALSE(text.contains(QStringLiteral("31 32 33 34")));
}

TEST(FrameDump, password_cut_by_segmentation_is_masked_in_both_segments)
{
    const QByteArray apdu = hex(kLowAarqApdu);
    // The first segment ends after "31 32 33 34", in the middle of the password.
    const QByteArray first = i_frame(hex("E6 E6 00") + apdu.left(34), true);
    const QByteArray second = i_frame(apdu.mid(34), false);
    FrameDump dump;
    const QString one = dump.text(first);
    const QString two = dump.text(second);
    EXPECT_TRUE(one.contains(QStringLiteral("AC 0A ") + masked(6) + QStringLiteral(" 00 00 7E"))) << one.toStdString();
    EXPECT_TRUE(two.contains(QStringLiteral("00 00 ") + masked(4) + QStringLiteral(" BE 10"))) << two.toStdString();
    // The next frame is shown whole again.
    const QString three = dump.text(hex("7E A0 19 03 21 54 5F DE E6 E6 00 C0 01 C1 00 08 00 00 01 00 00 FF 02 00 60 1A 7E"));
    EXPECT_FALSE(three.contains(QStringLiteral("**")));
}

TEST(FrameDump, new_secret_of_change_hls_secret_and_of_a_secret_write_is_masked)
{
    FrameDump dump;
    const QString action = dump.text(
        i_frame(hex("E6 E6 00 C3 01 C1 00 0F 00 00 28 00 00 FF 02 01 09 08 41 42 43 44 45 46 47 48"), false));
    EXPECT_TRUE(action.contains(QStringLiteral("00 0F 00 00 28 00 00 FF 02 01 ") + masked(10) + QStringLiteral(" 00 00 7E")))
        << action.toStdString();
    const QString write =
        dump.text(i_frame(hex("E6 E6 00 C1 01 C1 00 0F 00 00 28 00 00 FF 07 00 09 04 41 42 43 44"), false));
    EXPECT_TRUE(write.contains(QStringLiteral("FF 07 00 ") + masked(6) + QStringLiteral(" 00 00 7E"))) << write.toStdString();
}

TEST(FrameDump, frames_without_secrets_are_shown_whole)
{
    FrameDump dump;
    const char* frames[] = {
        "7E A0 07 03 21 93 0F 01 7E",
        "7E A0 19 03 21 54 5F DE E6 E6 00 C0 01 C1 00 08 00 00 01 00 00 FF 02 00 60 1A 7E",
        // Pass 3 carries f(StoC), which proves the secret without revealing it.
        "7E A0 2B 03 21 32 EB AD E6 E6 00 C3 01 C1 00 0F 00 00 28 00 00 FF 01 01 09 10 04 FA F7 6C AA C8 65 BF B2 CC D6 "
        "DA D5 76 D1 B3 6E EF 7E",
        "7E A0", ""};
    for (const char* f : frames)
        EXPECT_EQ(dump.text(hex(f)), QString::fromLatin1(hex(f).toHex(' ').toUpper())) << f;
}

}  // namespace
