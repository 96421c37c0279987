#pragma once
// The meters the service may poll, kept in memory and in "gray_list.xml" in the working directory.
#include "gray_list_xml.h"
#include "key_transfer.h"

#include <string>
#include <vector>

class GrayMeterListSettings {
public:
    // Loads the file; a missing or broken file leaves the list empty and is logged.
    GrayMeterListSettings();

    bool load_gray_list_from_file();
    // Replaces the file in one step with owner-only access; on failure the old file stays and a
    // warning is logged. Returns whether the file now holds the list.
    bool save_to_file();

    // Both replace the whole list and save; in the vector form the first of a repeated number wins.
    void set_gray_list(const std::vector<GrayListParameters>& meters);
    void set_gray_list(const GrayList& meters);
    // Inserts or overwrites one entry without saving, so that a batch is saved once.
    void set_element_gray_list(const GrayListParameters& meter);
    // Saves only when the meter is in the list.
    void change_password_for_meter(uint32_t meter_id, const std::string& password);
    // The meter's new keys after a key transfer (an unset key stays); saves only when the meter is
    // in the list. True once the file holds them.
    bool change_keys_for_meter(uint32_t meter_id, const key_transfer::NewKeys& keys);

    const GrayList& get_gray_list_meters() const;

private:
    GrayList meters_;
};
