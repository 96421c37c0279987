#pragma once
// Class 15 Association LN: method 1 reply_to_HLS_authentication, method 2 change_HLS_secret.
#include "dlms/cosem_object.h"

namespace dlms {

class AssociationLnObject : public CosemObject {
public:
    static constexpr int kMethodReplyToHls = 1;
    static constexpr int kMethodChangeHlsSecret = 2;

    explicit AssociationLnObject(const Obis& ln = Obis(0, 0, 40, 0, 0, 255))
        : CosemObject(cosem_class::AssociationLn, ln, 1) {}

    int attribute_count() const override { return 9; }
    int method_count() const override { return 6; }
    // Attribute 2 as read: array of {class, version, logical name, access rights}.
    Value object_list() const { return attribute(2); }
};

}  // namespace dlms
