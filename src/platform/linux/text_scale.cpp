/*
 * Reads the desktop's text scaling factor through GSettings. The schema and then the key are
 * checked before the settings are opened, and a failed check gives the neutral 1.0.
 */
#include "platform/linux/text_scale.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>

namespace tolvex::platform::linux_impl {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "text-scaling-factor";

class GSettingsTextScale final : public TextScale {
 public:
  double text_scale_factor() override {
    // The schema is looked up first: opening settings of a schema that is not
    // installed ends the process.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return 1.0;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr) return 1.0;
    // Reading a key the schema lacks would end the process as well, so it is checked before the
    // settings object is made.
    const bool has_key = g_settings_schema_has_key(schema, kKey) != FALSE;
    g_settings_schema_unref(schema);
    if (!has_key) return 1.0;
    GSettings* settings = g_settings_new(kSchema);
    const double factor = g_settings_get_double(settings, kKey);
    g_object_unref(settings);
    // Text is never scaled down: 1.25 stays 1.25, while 0.8 and a value that is not finite become
    // 1.0.
    return std::isfinite(factor) ? std::max(1.0, factor) : 1.0;
  }
};

}  // namespace

std::unique_ptr<TextScale> make_text_scale() { return std::make_unique<GSettingsTextScale>(); }

}  // namespace tolvex::platform::linux_impl
