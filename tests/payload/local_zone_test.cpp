// Capture times are read as the host's local time: run with TZ=Europe/Berlin (ctest sets it), a
// zone with summer time, to show that the rules of the date apply.
#include "test_support.h"
#include "varnok5_from_profile_generic_creator.h"

TEST(LocalZone, capture_time_is_read_with_the_host_rules_of_its_date)
{
    ASSERT_EQ(qgetenv("TZ"), QByteArray("Europe/Berlin")) << "run through ctest, which sets TZ=Europe/Berlin";
    install_log_capture();
    Varnok5FromProfileGenericCreator creator; // offset 10800
    const std::vector<dlms::CaptureObject> capture(2);
    struct Case {
        const char* capture_time;
        const char* payload;
    };
    const Case cases[] = {
        {"01.03.2024 12:00:00", "4F 06 23 01 00 00 00 0E 65 E1 DF 60 0E"}, // UTC+1: 11:00 UTC + 3 h
        {"01.07.2024 12:00:00", "4F 06 23 01 00 00 00 0E 66 82 A8 50 0E"}, // UTC+2: 10:00 UTC + 3 h
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture_time);
        const QByteArray payload = creator.generate_profile_varnok5(
            "1", "0.0.99.98.1.255", QStringList{QString::fromLatin1(c.capture_time), QStringLiteral("14")}, capture, 98);
        EXPECT_EQ(hex(payload), c.payload);
    }
}
