#include "controller_fixture.h"

namespace {
const std::vector<std::string> kOutcomes{"object_read", "object_set", "object_action_done", "error_request",
                                         "no_meter_answer"};
}  // namespace

std::vector<std::string> ControllerTest::connect_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy)
{
    const std::size_t from = signals_.names.size();
    controller.connect_to_meter(meter, policy);
    EXPECT_TRUE(signals_.wait_for_any({"state_changed(3)", "state_changed(4)", "no_meter_answer"}, from))
        << signals_.joined();
    return since(from);
}

Outcome ControllerTest::request(const std::function<void()>& issue)
{
    const std::size_t from = signals_.names.size();
    issue();
    EXPECT_TRUE(signals_.wait_for_any(kOutcomes, from)) << signals_.joined();
    for (std::size_t i = from; i < signals_.names.size(); ++i) {
        const std::string& s = signals_.names[i];
        for (const std::string& o : kOutcomes) {
            if (s.rfind(o, 0) != 0)
                continue;
            Outcome out{o, 0, signals_.objects[i]};
            const auto open = s.find('(');
            if (open != std::string::npos)
                out.code = std::stoi(s.substr(open + 1));
            return out;
        }
    }
    return Outcome{"none", 0, nullptr};
}

Outcome ControllerTest::read(uint16_t class_id, const std::string& obis, int attribute,
                             const std::optional<Range_Descriptor>& range, const std::optional<Entry_Descriptor>& entry)
{
    return request([&] { controller.read_object(object(class_id, obis), attribute, range, entry); });
}

std::vector<std::string> ControllerTest::since(std::size_t from) const
{
    return std::vector<std::string>(signals_.names.begin() + static_cast<std::ptrdiff_t>(from), signals_.names.end());
}

dlms::CosemObject* ControllerTest::object(uint16_t class_id, const std::string& obis)
{
    dlms::CosemObject* o = controller.find_object_by_LN(QString::fromStdString(obis), class_id);
    return o != nullptr ? o : dlms::create_object(class_id, obis).release();
}

MeterAccessPolicy high_policy(const std::string& meter_id, const std::string& password)
{
    return access(meter_id, static_cast<int32_t>(EncryptTypes::HighPassword), password);
}
