/*
 * Lists the video capture devices that GStreamer finds and reports the ones at a requested
 * position. setDeviceProviders stores an optional list of provider names under a mutex. discover
 * queues its work on the media thread through gst::whenInitialized, and that work copies the
 * stored list and collects the "Video/Source" devices either from the named providers or from a
 * device monitor. It then turns each device into a description, releases the devices, keeps only
 * the requested position and passes the result to `done`.
 */
#include <platform/webrtc/CaptureDeviceDiscoverySession.h>

#include <mutex>

#include <gst/gst.h>

#include "GstEngine.h"

namespace platform {
namespace {

// Guards chosenProviders, which setDeviceProviders writes on the caller's thread and discover's
// work reads on the media thread.
std::mutex providersMutex;
std::optional<std::vector<std::string>> chosenProviders;

// A null structure, a missing key or a non-string value all give "", so callers test for emptiness
// rather than for null.
std::string stringProperty(const GstStructure* properties, const char* name) {
  const char* value = properties ? gst_structure_get_string(properties, name) : nullptr;
  return value ? value : "";
}

// Where a device says it sits; unspecified when it does not say.
CaptureDevicePosition statedPosition(const GstStructure* properties) {
  // Any value other than "front" or "back" falls through to the next key, then to unspecified.
  for (const char* key : {"api.libcamera.location", "camera.location"}) {
    const auto location = stringProperty(properties, key);
    if (location == "front") return CaptureDevicePosition::front;
    if (location == "back") return CaptureDevicePosition::back;
  }
  return CaptureDevicePosition::unspecified;
}

// The devices of class "Video/Source" that `providers` (or the monitor, for all of them) list.
GList* videoSources(const std::optional<std::vector<std::string>>& providers) {
  // Without a provider list the monitor is asked for its devices without being started; the
  // returned list keeps its own device references after the monitor is dropped.
  if (!providers) {
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    gst_object_unref(monitor);
    return devices;
  }
  GList* devices = nullptr;
  for (const auto& name : *providers) {
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name(name.c_str());
    if (!provider) continue;
    // Each link is deleted as it is visited, so every device's reference either moves into
    // `devices` or is dropped; the caller owns one reference per returned device.
    for (GList* item = gst_device_provider_get_devices(provider); item; item = g_list_delete_link(item, item)) {
      auto* device = GST_DEVICE(item->data);
      if (gst_device_has_classes(device, "Video/Source")) {
        devices = g_list_append(devices, device);
      } else {
        gst_object_unref(device);
      }
    }
    gst_object_unref(provider);
  }
  return devices;
}

std::vector<CaptureDeviceDescription> describe(GList* devices) {
  std::vector<CaptureDeviceDescription> described;
  int index = 0;
  // `index` counts every listed device and feeds both the front default and the fallback ID.
  for (GList* item = devices; item; item = item->next, ++index) {
    auto* device = GST_DEVICE(item->data);
    GstStructure* properties = gst_device_get_properties(device);
    gchar* name = gst_device_get_display_name(device);
    CaptureDeviceDescription description;
    description.localizedName = name ? name : "";
    g_free(name);
    description.position = statedPosition(properties);
    // Only the first device gets front by default; a second device without a location stays
    // unspecified and never matches a front or back request.
    if (description.position == CaptureDevicePosition::unspecified && index == 0) {
      description.position = CaptureDevicePosition::front;
    }
    // The first non-empty key wins, and the loop leaves uniqueID empty when none is set.
    for (const char* key : {"device.path", "api.v4l2.path", "object.path", "device.serial"}) {
      description.uniqueID = stringProperty(properties, key);
      if (!description.uniqueID.empty()) break;
    }
    // For example, the second device, named "USB Camera", becomes "USB Camera#1"; such IDs depend
    // on list order.
    if (description.uniqueID.empty()) description.uniqueID = description.localizedName + "#" + std::to_string(index);
    if (properties) gst_structure_free(properties);
    described.push_back(std::move(description));
  }
  return described;
}

}  // namespace

void CaptureDeviceDiscoverySession::setDeviceProviders(std::optional<std::vector<std::string>> providers) {
  std::lock_guard lock(providersMutex);
  chosenProviders = std::move(providers);
}

void CaptureDeviceDiscoverySession::discover(CaptureDevicePosition position,
                                             std::function<void(std::vector<CaptureDeviceDescription>)> done) {
  gst::whenInitialized([position, done = std::move(done)] {
    std::optional<std::vector<std::string>> providers;
    {
      std::lock_guard lock(providersMutex);
      // The list is copied so that the lock is not held while devices are enumerated.
      providers = chosenProviders;
    }
    GList* devices = videoSources(providers);
    auto described = describe(devices);
    // Descriptions hold copied strings, so the devices can be released before `done` runs, and
    // `done` runs on the media thread.
    g_list_free_full(devices, gst_object_unref);
    std::erase_if(described, [position](const auto& device) { return device.position != position; });
    done(std::move(described));
  });
}

}  // namespace platform
