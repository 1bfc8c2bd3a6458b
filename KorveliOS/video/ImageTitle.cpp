#include <KorveliOS/ImageTitle.h>

#include <map>
#include <mutex>

namespace KorveliOS {
namespace {

// Titles by image identity. An entry whose image no longer exists is dropped at the next write.
struct TitleTable {
  std::mutex mutex;
  std::map<std::weak_ptr<platform::Image>, std::string, std::owner_less<std::weak_ptr<platform::Image>>> titles;
};

TitleTable& table() {
  static TitleTable* titles = new TitleTable();
  return *titles;
}

}  // namespace

std::string title(const std::shared_ptr<platform::Image>& image) {
  if (!image) return {};
  auto& titles = table();
  std::lock_guard lock(titles.mutex);
  const auto found = titles.titles.find(image);
  return found == titles.titles.end() ? std::string{} : found->second;
}

void setTitle(const std::shared_ptr<platform::Image>& image, std::string title) {
  if (!image) return;
  auto& titles = table();
  std::lock_guard lock(titles.mutex);
  std::erase_if(titles.titles, [](const auto& entry) { return entry.first.expired(); });
  titles.titles[image] = std::move(title);
}

}  // namespace KorveliOS
