// The OBS module obs-lumisect: one async video filter, "Lumisect", which
// posterizes the luma of a webcam's, capture's or media source's frames in
// place. OBS lists async filters for async sources only.
#include "obs/luma_filter.h"

#include <obs-module.h>
#include <util/base.h>

#include <exception>
#include <memory>
#include <new>
#include <string>

// Defines the exports libobs looks up in a module; the locale macro below backs obs_module_text,
// with en-US as fallback.
OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("obs-lumisect", "en-US")

namespace {

using lumisect::obs::Filter;
using lumisect::obs::Plugin;

// Each Filter keeps a reference to this object and the registered source a raw pointer, so it has
// to outlive them all.
std::unique_ptr<Plugin> g_plugin;

const char* Name(void*) {
    return obs_module_text("Lumisect");
}

// Returns null, which libobs takes as a failed creation, only when memory runs out. A missing
// effect still yields a filter, one that passes frames on.
void* Create(obs_data_t* settings, obs_source_t* source) {
    const char* name = source ? obs_source_get_name(source) : nullptr;
    try {
        return new Filter(*g_plugin, name ? name : "Lumisect", lumisect::obs::ValuesFrom(settings));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Destroy(void* data) {
    delete static_cast<Filter*>(data);
}

// Reads the settings on the calling thread, so only plain values cross over to the video thread.
void Update(void* data, obs_data_t* settings) {
    static_cast<Filter*>(data)->Update(lumisect::obs::ValuesFrom(settings));
}

obs_source_frame* FilterVideo(void* data, obs_source_frame* frame) {
    return static_cast<Filter*>(data)->Video(frame);
}

// Gets type_data instead of a filter, as defaults are asked for before one exists.
void Defaults(void* typeData, obs_data_t* settings) {
    lumisect::obs::SetDefaults(*static_cast<const Plugin*>(typeData), settings);
}

// Both sliders span the 0 to 100 that ValuesFrom clamps to.
obs_properties_t* Properties(void*, void*) {
    obs_properties_t* props = obs_properties_create();
    obs_property_t* p = obs_properties_add_int_slider(props, lumisect::obs::kScale,
                                                      obs_module_text("Scale"), 0, 100, 1);
    obs_property_int_set_suffix(p, "%");
    obs_properties_add_int_slider(props, lumisect::obs::kIntensity, obs_module_text("Intensity"), 0,
                                  100, 1);
    obs_properties_add_bool(props, lumisect::obs::kEnabled, obs_module_text("Enabled"));
    return props;
}

} // namespace

bool obs_module_load(void) {
    // Create's address lies inside this plug-in's binary, which is how Load finds the plug-in's
    // own folder.
    try {
        // LUMISECT_MODULE names another module; otherwise it is looked for
        // beside this plug-in's installation.
        g_plugin = Plugin::Load("", reinterpret_cast<const void*>(&Create));
    } catch (const std::exception& e) {
        blog(LOG_ERROR, "[obs-lumisect] cannot start: %s", e.what());
        return false;
    }
    // Not a reason to return false: the filter type stays registered, so scenes that use it keep
    // their filters and settings.
    if (!g_plugin->module)
        blog(LOG_ERROR,
             "[obs-lumisect] cannot use the effect module, Lumisect filters pass frames "
             "unchanged: %s",
             g_plugin->problem.c_str());
    else
        blog(LOG_INFO, "[obs-lumisect] effect module %s", g_plugin->module->Path().c_str());

    // Zeroed, so callbacks not set below are null and count as not provided.
    obs_source_info info{};
    // Scenes are saved with this id; changing it would cut existing filters off from the plug-in.
    info.id = lumisect::obs::kFilterId;
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    info.get_name = Name;
    info.create = Create;
    info.destroy = Destroy;
    info.update = Update;
    info.filter_video = FilterVideo;
    // The variants ending in 2 receive type_data, which Defaults needs to reach the module.
    info.get_defaults2 = Defaults;
    info.get_properties2 = Properties;
    // Lends the pointer only; g_plugin remains the owner.
    info.type_data = g_plugin.get();
    obs_register_source(&info);
    return true;
}

// Releases the effect module, so no filter may be left by now.
void obs_module_unload(void) {
    g_plugin.reset();
}

const char* obs_module_name(void) {
    return "Lumisect";
}

const char* obs_module_description(void) {
    return "Posterizes the luma of the right-hand part of every frame of an async video source.";
}
