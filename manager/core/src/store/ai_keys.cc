/*
 * Reports which provider keys are set without revealing them, and writes or removes one key in a
 * settings object that the caller owns. Both directions go through kKeyProviders, so a provider
 * missing from that list is neither reported nor accepted. Nothing here saves the settings.
 */
#include "store/ai_keys.h"

#include <algorithm>

#include "zyv/platform/text.h"

namespace zyv::store {

std::string ai_key_status(const Json& settings) { return ai_key_status_value(settings).dump(); }

Json ai_key_status_value(const Json& settings) {
  const Json* keys = nullptr;
  if (settings.is_object()) {
    auto it = settings.find("keys");
    if (it != settings.end() && it->is_object()) keys = &*it;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::string_view p : kKeyProviders) {
    bool set = false;
    if (keys != nullptr) {
      auto it = keys->find(std::string(p));
      set = it != keys->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    }
    out[std::string(p)] = {{"set", set}, {"mask", set ? "****" : ""}};
  }
  return out;
}

void set_api_keys(Json& settings, std::string_view provider, std::string_view key) {
  if (std::find(kKeyProviders.begin(), kKeyProviders.end(), provider) == kKeyProviders.end())
    return;
  if (!settings.is_object()) settings = Json::object();
  // The change is made on a copy of "keys", so the other providers' entries carry over. Removing
  // the last key leaves an empty object.
  Json keys = Json::object();
  if (auto it = settings.find("keys"); it != settings.end() && it->is_object()) keys = *it;
  const std::string trimmed = platform::trim_unicode(key);
  if (trimmed.empty()) {
    keys.erase(std::string(provider));
  } else {
    keys[std::string(provider)] = trimmed;
  }
  settings["keys"] = std::move(keys);
}

}  // namespace zyv::store
