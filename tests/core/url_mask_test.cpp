#include "url_mask.h"

#include <gtest/gtest.h>

TEST(UrlMask, hides_only_the_password)
{
    const struct { const char* in; const char* out; } cases[] = {
        {"amqp://user:secret@host:5672//", "amqp://user:****@host:5672//"},
        {"amqps://user:p@ss@host/vhost", "amqps://user:****@host/vhost"},
        {"amqp://user@host:5672/", "amqp://user@host:5672/"},
        {"amqp://host:5672/", "amqp://host:5672/"},
        {"user:secret@host", "user:****@host"},
        {"", ""},
        {"amqp://u:one@n1:5672/,amqp://u:two@n2:5672/,amqp://n3/",
         "amqp://u:****@n1:5672/,amqp://u:****@n2:5672/,amqp://n3/"},
        {"amqp://u:one@n1,bad,amqp://u:two@n2", "amqp://u:****@n1,bad,amqp://u:****@n2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_url_password(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}
