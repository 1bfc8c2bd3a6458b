// korveli-client: a command-line application over the kit's public API. It connects to a
// gateway, registers, then carries out the actions given on its command line one after the
// other, printing every delegate event on one line as it happens and a call's quality line at
// every statistics interval. It exits 0 when every action succeeded, 1 when one failed (it stops
// there), 2 on a usage error.
//
//   korveli-client [--name NAME] [--timeout SECONDS] [--verbose] [--audio tone|sound-server] URL ACTION...
//   korveli-client --help
//
// Every action and its arguments are checked before the client connects: a mistake is a usage
// error (the usage on standard error, exit status 2) that connects to nothing. --help prints the
// usage on standard output.
//
// A call's audio comes from the sound server's default input and plays on its default output when
// a server is reachable (PULSE_SERVER, PULSE_SOURCE and PULSE_SINK choose which); "--audio tone"
// sends a quiet test tone and plays nothing.
//
// Actions:
//   join TOPIC [EXPIRY]           create TOPIC (expiring after EXPIRY seconds) or find it, and join it
//   publish TOPIC KEY=VALUE...    publish each pair and wait for its confirmation
//   unpublish TOPIC KEY           remove KEY and wait for the confirmation
//   send TOPIC MESSAGE            send MESSAGE to the topic's other subscribers
//   expect-message TOPIC MESSAGE  wait until another party sends MESSAGE to the topic
//   expect-data TOPIC KEY=VALUE   wait until KEY holds VALUE in the topic
//   leave TOPIC                   leave the topic
//   delete TOPIC                  delete the topic for everyone
//   wait SECONDS                  wait
//   call ADDRESS                  call ADDRESS with audio and video and wait until the call is up
//   answer [audio|video|both]     wait for an incoming call and answer it (both by default)
//   hold, resume                  hold or resume the call and wait for the new media exchange
//   mute, unmute                  switch the call's local audio off or on
//   dtmf DIGITS                   send DTMF digits and play their tones locally
//                                 (hold, resume, mute, unmute and dtmf print "clock: ACTION
//                                 NANOSECONDS" first, on the monotonic clock, for measuring what
//                                 is heard)
//   hangup                        end the call and wait until it has ended
//   expect-end                    wait until the other party ends the call
//   save-remote-frame PATH        show the call's remote video in the kit's remote view (320x240)
//                                 and save the first picture it draws as a PNG file at PATH
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <platform/AudioSession.h>
#include <platform/LogText.h>
#include <platform/Logger.h>
#include <platform/MTKView.h>

#include <KorveliOS/AedData.h>
#include <KorveliOS/RawValue.h>
#include <KorveliOS/TopicData.h>
#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVClientPhoneDelegate.h>
#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVUC.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the delegates have heard, for the actions to wait on.
class Book {
 public:
  // One delegate callback as recorded; fields a callback does not fill stay empty. consumed keeps
  // one event from satisfying two waits, so two successive expect-message actions for the same
  // text need two arrivals.
  struct Event {
    std::string kind{};  // the delegate method's name
    std::string topic{};
    std::string key{};
    std::string value{};
    std::string message{};
    bool consumed = false;
  };

  // The prefix goes before every printed line as "[NAME] ", or is nothing when --name was not
  // given.
  explicit Book(std::string name) : prefix_(name.empty() ? "" : "[" + name + "] ") {}

  // Every line holds texts from outside (the gateway's, the other party's): their control
  // characters are printed escaped, so that a line break in one cannot start a line of its own.
  void print(const std::string& line) {
    // Escaping is done outside the lock. printMutex_ keeps lines printed from different threads
    // whole.
    const std::string shown = platform::escapeControlCharacters(line);
    std::lock_guard lock(printMutex_);
    std::cout << prefix_ << shown << std::endl;
  }

  // The data update and the append happen under one lock, so a waiter woken by notify_all sees the
  // event and the topic data together. A topic's data map is created only when an update is given.
  // The notify comes after the unlock.
  void add(Event event, const std::function<void(std::map<std::string, std::string>&)>& updateData = {}) {
    {
      std::lock_guard lock(mutex_);
      if (updateData) updateData(data_[event.topic]);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  // Actions read this before sending a request and wait from that index, so events from earlier
  // requests cannot answer a later one.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Waits until `match` accepts an event at or after `from` (which it then marks consumed), or
  // until `limit`. The accepted event, or nothing.
  std::optional<Event> waitFor(std::size_t from, const std::function<bool(const Event&)>& match, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (!events_[i].consumed && match(events_[i])) {
          events_[i].consumed = true;
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits on the topic's current data, not on events. It returns true as soon as KEY holds VALUE,
  // whether that came from the join snapshot, a submit, or an update, and false once the limit
  // passes. It consumes nothing.
  bool waitForData(const std::string& topic, const std::string& key, const std::string& value, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      const auto entries = data_.find(topic);
      if (entries == data_.end()) return false;
      const auto entry = entries->second.find(key);
      return entry != entries->second.end() && entry->second == value;
    });
  }

 private:
  std::string prefix_;
  // Kept apart from mutex_, so printing never holds the event lock and delegates can print before
  // they add.
  std::mutex printMutex_;
  // Mutable so that the const size() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  // Topic name, then key, then value: Book's copy of each topic's data, kept by the TopicEvents
  // callbacks.
  std::map<std::string, std::map<std::string, std::string>> data_;
};

// Adds quotes only; control characters are escaped later, when Book::print writes the line.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Prints the kit's call-quality lines ("Packets received for audio: ...") among the client's own,
// so that a call's media shows without the rest of the kit's log.
class StatisticsLines final : public platform::LogSink {
 public:
  explicit StatisticsLines(Book& book) : book_(&book) {}

  // Keeps only entries whose label ends with the generator suffix and whose message starts with
  // "Packets received". Everything else returns before the lock is taken.
  void write(const platform::LogEntry& entry) override {
    if (!entry.label.ends_with(" - PacketStatisticsGenerator") || !entry.message.starts_with("Packets received")) {
      return;
    }
    // Taken together with detach's lock, a write either prints before detach returns or finds the
    // pointer null.
    std::lock_guard lock(mutex_);
    if (book_) book_->print(entry.message);
  }
  // The logging system may still be writing on another thread when the sink is removed.
  void detach() {
    std::lock_guard lock(mutex_);
    book_ = nullptr;
  }

 private:
  std::mutex mutex_;
  // Not owned: the Book belongs to Client, and stop clears this pointer before the Client goes
  // away.
  Book* book_;
};

// Records session-state callbacks in the Book. Client::run waits on the start, failure and
// system-failure kinds. Every callback returns true.
class SessionEvents final : public KorveliOS::ZIVUCDelegate {
 public:
  explicit SessionEvents(Book& book) : book_(book) {}

  bool ucDidStartSession(const std::shared_ptr<KorveliOS::ZIVUC>&) override { return note("ucDidStartSession"); }
  bool ucDidFailToStartSession(const std::shared_ptr<KorveliOS::ZIVUC>&) override {
    return note("ucDidFailToStartSession");
  }
  bool ucDidReceiveSystemFailure(const std::shared_ptr<KorveliOS::ZIVUC>&) override {
    return note("ucDidReceiveSystemFailure");
  }
  bool ucDidLoseConnection(const std::shared_ptr<KorveliOS::ZIVUC>&) override { return note("ucDidLoseConnection"); }
  // The attempt number and delay are printed, but the recorded event carries only its kind.
  bool ucWillRetryConnectionNumberIn(const std::shared_ptr<KorveliOS::ZIVUC>&, std::int64_t number, double in) override {
    book_.print("event: ucWillRetryConnectionNumberIn attempt=" + std::to_string(number) +
                " in=" + std::to_string(in) + "s");
    book_.add({.kind = "ucWillRetryConnectionNumberIn"});
    return true;
  }
  bool ucDidReestablishConnection(const std::shared_ptr<KorveliOS::ZIVUC>&) override {
    return note("ucDidReestablishConnection");
  }

 private:
  // Prints first and then records, so a waiter woken by this event never sees its line still
  // unprinted.
  bool note(const std::string& kind) {
    book_.print("event: " + kind);
    book_.add({.kind = kind});
    return true;
  }

  Book& book_;
};

// Each topic callback prints one line and records one event under a short kind, such as
// "topicDidSubmit", which the Client's waits match. Callbacks that change a topic's data also
// update Book's copy under the same lock, and expect-data reads that copy.
class TopicEvents final : public KorveliOS::ZIVTopicDelegate {
 public:
  explicit TopicEvents(Book& book) : book_(book) {}

  // The join snapshot replaces the topic's whole data map. A null data or an absent list gives an
  // empty map. A missing key or value becomes an empty string, so two entries without keys
  // collapse into one "" entry.
  void topicDidConnectWithData(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                               std::shared_ptr<KorveliOS::AedData> data) override {
    std::map<std::string, std::string> snapshot;
    std::string shown;
    const auto entries = data ? data->topicData() : std::nullopt;
    for (const auto& entry : entries.value_or(KorveliOS::AedData::TopicDataList{})) {
      const std::string key = entry->key().value_or("");
      const std::string value = entry->value().value_or("");
      snapshot[key] = value;
      shown += (shown.empty() ? "" : ", ") + key + "=" + value;
    }
    book_.print("event: topicDidConnectWithData topic=" + topic->name() + " data={" + shown + "}");
    // Captures the snapshot by reference; add calls the update before it returns.
    book_.add({.kind = "topicDidConnectWithData", .topic = topic->name()},
              [&](auto& values) { values = snapshot; });
  }
  void topicDidDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& message) override {
    book_.print("event: topicDidDeleteWithMessage topic=" + topic->name() + " message=" + quoted(message));
    book_.add({.kind = "topicDidDeleteWithMessage", .topic = topic->name(), .message = message});
  }
  void topicDidSubmitWithKeyValueVersion(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& key,
                                         const std::string& value, std::int64_t version) override {
    book_.print("event: topicDidSubmitWithKeyValueVersion topic=" + topic->name() + " " + key + "=" + value +
                " version=" + std::to_string(version));
    // A confirmed submit is applied to the local copy too, so expect-data on a pair this client
    // published itself succeeds.
    book_.add({.kind = "topicDidSubmit", .topic = topic->name(), .key = key, .value = value},
              [&](auto& values) { values[key] = value; });
  }
  void topicDidDeleteDataSuccessfullyWithKeyVersion(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                                    const std::string& key, std::int64_t version) override {
    book_.print("event: topicDidDeleteDataSuccessfullyWithKeyVersion topic=" + topic->name() + " key=" + key +
                " version=" + std::to_string(version));
    // A confirmed removal takes the key out of the local copy, so a later expect-data on it waits
    // for a new value.
    book_.add({.kind = "topicDidDeleteData", .topic = topic->name(), .key = key},
              [&](auto& values) { values.erase(key); });
  }
  void topicDidSendMessageSuccessfullyWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                                  const std::string& message) override {
    book_.print("event: topicDidSendMessageSuccessfullyWithMessage topic=" + topic->name() + " message=" +
                quoted(message));
    book_.add({.kind = "topicDidSendMessage", .topic = topic->name(), .message = message});
  }
  void topicDidNotConnectWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                     const std::string& message) override {
    book_.print("event: topicDidNotConnectWithMessage topic=" + topic->name() + " message=" + quoted(message));
    book_.add({.kind = "topicDidNotConnect", .topic = topic->name(), .message = message});
  }
  void topicDidNotDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                    const std::string& message) override {
    book_.print("event: topicDidNotDeleteWithMessage topic=" + topic->name() + " message=" + quoted(message));
    book_.add({.kind = "topicDidNotDelete", .topic = topic->name(), .message = message});
  }
  void topicDidNotSubmitWithKeyValueMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& key,
                                            const std::string& value, const std::string& message) override {
    book_.print("event: topicDidNotSubmitWithKeyValueMessage topic=" + topic->name() + " " + key + "=" + value +
                " message=" + quoted(message));
    // Carries topic and key, the fields publish matches, so this failure ends publish's wait.
    book_.add({.kind = "topicDidNotSubmit", .topic = topic->name(), .key = key, .value = value, .message = message});
  }
  void topicDidNotDeleteDataWithKeyMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& key,
                                           const std::string& message) override {
    book_.print("event: topicDidNotDeleteDataWithKeyMessage topic=" + topic->name() + " key=" + key +
                " message=" + quoted(message));
    book_.add({.kind = "topicDidNotDeleteData", .topic = topic->name(), .key = key, .message = message});
  }
  void topicDidNotSendMessageMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                     const std::string& originalMessage, const std::string& message) override {
    book_.print("event: topicDidNotSendMessageMessage topic=" + topic->name() + " original=" +
                quoted(originalMessage) + " message=" + quoted(message));
    // The original text goes in value, which send matches on, and the reason goes in message.
    book_.add({.kind = "topicDidNotSendMessage", .topic = topic->name(), .value = originalMessage, .message = message});
  }
  void topicDidDelete(const std::shared_ptr<KorveliOS::ZIVTopic>& topic) override {
    book_.print("event: topicDidDelete topic=" + topic->name());
    // Clears the data but leaves the topic's now empty map in place.
    book_.add({.kind = "topicDidDelete", .topic = topic->name()}, [](auto& values) { values.clear(); });
  }
  void topicDidUpdateWithKeyValueVersionDeleted(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                                const std::string& key, const std::string& value, std::int64_t version,
                                                bool deleted) override {
    book_.print("event: topicDidUpdateWithKeyValueVersionDeleted topic=" + topic->name() + " " + key + "=" + value +
                " version=" + std::to_string(version) + " deleted=" + (deleted ? "true" : "false"));
    // An update marked deleted removes the key; otherwise it sets the value. Changes from other
    // parties therefore reach Book's copy as well.
    book_.add({.kind = "topicDidUpdate", .topic = topic->name(), .key = key, .value = value}, [&](auto& values) {
      if (deleted) {
        values.erase(key);
      } else {
        values[key] = value;
      }
    });
  }
  void topicDidReceiveMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& message) override {
    book_.print("event: topicDidReceiveMessage topic=" + topic->name() + " message=" + quoted(message));
    book_.add({.kind = "topicDidReceiveMessage", .topic = topic->name(), .message = message});
  }

 private:
  Book& book_;
};

// One action of the command line: its name, then its arguments as given.
using Action = std::vector<std::string>;

// Filled by parseOptions. Every action in it has already been checked when Client sees it.
struct Options {
  std::string name;
  // The limit for every wait an action makes; parseOptions refuses zero.
  double timeoutSeconds = 10;
  bool verbose = false;
  // Set only by "--audio tone"; "sound-server" leaves it false.
  bool tone = false;
  std::string url;
  std::vector<Action> actions;
};

void printUsage(std::ostream& out) {
  out << "usage: korveli-client [--name NAME] [--timeout SECONDS] [--verbose] [--audio tone|sound-server] URL ACTION...\n"
      << "The client registers as the last segment of URL's path (ws://127.0.0.1:8080/alice is alice).\n"
      << "actions: join TOPIC [EXPIRY] | publish TOPIC KEY=VALUE... | unpublish TOPIC KEY |\n"
      << "         send TOPIC MESSAGE | expect-message TOPIC MESSAGE | expect-data TOPIC KEY=VALUE |\n"
      << "         leave TOPIC | delete TOPIC | wait SECONDS |\n"
      << "         call ADDRESS | answer [audio|video|both] | hold | resume | mute | unmute |\n"
      << "         dtmf DIGITS | hangup | expect-end | save-remote-frame PATH\n"
      << "A call's video is \"Simulator.mp4\" beside this executable (scripts/make-simulator-video).\n";
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "korveli-client: " << problem << "\n";
  printUsage(std::cerr);
  std::exit(2);
}

// Accepts only text that stod reads entirely, with a value from 0 to 86400: "1.5" gives 1.5, while
// "2s" and "-1" give nothing. !(value >= 0) also refuses NaN. stod's exceptions for non-numbers or
// out-of-range values become nothing.
std::optional<double> parseSeconds(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size() || !(value >= 0) || value > 86400) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Splits at the first '=': "a=b=c" gives a and b=c, and "a=" gives a and an empty value. No '=' or
// an empty key gives nothing.
std::optional<std::pair<std::string, std::string>> splitPair(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  return std::make_pair(text.substr(0, equals), text.substr(equals + 1));
}

// A topic's EXPIRY: a word of digits (and minus signs) is one, and must be a whole number.
bool looksLikeExpiry(const std::string& word) {
  // "5", "-5" and "5-" all qualify, so "5-" is then refused by parseExpiry as a usage error
  // instead of being read as the next action.
  return !word.empty() && word.find_first_not_of("-0123456789") == std::string::npos;
}

// from_chars must consume the whole word and the value must fit in 64 bits. "30" gives 30 and
// "-30" gives -30; "3-0" and a 20-digit number give nothing.
std::optional<std::int64_t> parseExpiry(const std::string& word) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

bool isAnswerMode(const std::string& word) { return word == "audio" || word == "video" || word == "both"; }

// The arguments each action must be given, by what they are (join, publish and answer may take
// more: see parseActions).
const std::map<std::string, std::vector<std::string>>& actionArguments() {
  // The keys are exactly the known action names. parseActions refuses any other, and answer uses
  // contains on this map to tell its optional mode from the next action.
  static const std::map<std::string, std::vector<std::string>> arguments{
      {"join", {"topic name"}},
      {"publish", {"topic name"}},
      {"unpublish", {"topic name", "key"}},
      {"send", {"topic name", "message"}},
      {"expect-message", {"topic name", "message"}},
      {"expect-data", {"topic name", "KEY=VALUE"}},
      {"leave", {"topic name"}},
      {"delete", {"topic name"}},
      {"wait", {"seconds"}},
      {"call", {"address"}},
      {"answer", {}},
      {"hold", {}},
      {"resume", {}},
      {"mute", {}},
      {"unmute", {}},
      {"dtmf", {"digits"}},
      {"hangup", {}},
      {"expect-end", {}},
      {"save-remote-frame", {"file path"}}};
  return arguments;
}

// Splits the words after the URL into actions, checking every action and its arguments before
// the client connects anywhere: a fault is a usage error.
std::vector<Action> parseActions(const std::vector<std::string>& words) {
  std::vector<Action> actions;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& name = words[i++];
    const auto known = actionArguments().find(name);
    // usage never returns, so `known` is valid below.
    if (known == actionArguments().end()) usage("unknown action " + name);
    Action action{name};
    // Required arguments are taken by position, whatever their text. A word that is an action name
    // is still taken as an argument, so "send t hold" sends "hold".
    for (const std::string& argument : known->second) {
      if (i >= words.size()) usage(name + ": missing " + argument);
      action.push_back(words[i++]);
    }
    // join takes the next word as EXPIRY only if it looks like one: "join t 12 wait 1" takes 12,
    // while "join t wait 1" leaves wait as the next action.
    if (name == "join" && i < words.size() && looksLikeExpiry(words[i])) {
      if (!parseExpiry(words[i])) usage("join: EXPIRY is a whole number of seconds, not " + words[i]);
      action.push_back(words[i++]);
    } else if (name == "publish") {
      while (i < words.size() && splitPair(words[i])) action.push_back(words[i++]);
      if (action.size() == 2) usage("publish takes KEY=VALUE pairs");
    } else if (name == "expect-data" && !splitPair(action[2])) {
      usage("expect-data takes KEY=VALUE");
    } else if (name == "wait" && !parseSeconds(action[1])) {
      usage("wait takes a number of seconds");
    } else if (name == "answer" && i < words.size() && !actionArguments().contains(words[i])) {
      if (!isAnswerMode(words[i])) usage("answer takes audio, video or both, not " + words[i]);
      action.push_back(words[i++]);
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

// Options come before the URL. The first word not starting with "--" is the URL, and every word
// after it is read as actions, never as options. An option lacking its value falls through:
// "--name" as the last word is reported as an unknown option.
Options parseOptions(int argc, char** argv) {
  Options options;
  int index = 1;
  for (; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      printUsage(std::cout);
      std::exit(0);
    } else if (argument == "--name" && index + 1 < argc) {
      options.name = argv[++index];
    } else if (argument == "--timeout" && index + 1 < argc) {
      const auto seconds = parseSeconds(argv[++index]);
      // Zero is refused here, while "wait 0" is accepted by parseActions.
      if (!seconds || *seconds == 0) usage("--timeout takes a number of seconds");
      options.timeoutSeconds = *seconds;
    } else if (argument == "--audio" && index + 1 < argc) {
      const std::string audio = argv[++index];
      if (audio != "tone" && audio != "sound-server") usage("--audio takes tone or sound-server");
      options.tone = audio == "tone";
    } else if (argument == "--verbose") {
      options.verbose = true;
    } else if (argument.starts_with("--")) {
      usage("unknown option " + argument);
    } else {
      break;
    }
  }
  if (index >= argc) usage("no gateway URL given");
  options.url = argv[index++];
  options.actions = parseActions(std::vector<std::string>(argv + index, argv + argc));
  return options;
}

// Every call event, printed and kept; the incoming call is kept for "answer".
class CallEvents final : public KorveliOS::ZIVClientCallDelegate, public KorveliOS::ZIVClientPhoneDelegate {
 public:
  using Call = std::shared_ptr<KorveliOS::ZIVClientCall>;
  // One object serves as both the phone's and each call's delegate, so all call events land in the
  // same Book.
  explicit CallEvents(Book& book) : book_(book) {}

  // The call is stored before its event is recorded, so an answer woken by the event always finds
  // it. A later incoming call replaces an unanswered earlier one.
  bool phoneDidReceive(const std::shared_ptr<KorveliOS::ZIVClientPhone>&, const Call& call) override {
    {
      std::lock_guard lock(mutex_);
      incoming_ = call;
    }
    return note("phoneDidReceive", call->remoteAddress());
  }
  // The status is recorded as its raw string in value, the form waitForStatus compares against.
  bool callDidChange(const Call&, KorveliOS::ZIVClientCallStatus status) override {
    return note("callDidChange", std::string(rawValue(status)));
  }
  bool callDidReceiveCallFailureWithError(const Call&, const platform::DescribedError& error) override {
    // The error text goes in value; waitForStatus stops on this kind whatever the text.
    return note("callDidReceiveCallFailureWithError", error.what());
  }
  bool callDidReceiveDialFailureWithError(const Call&, const platform::DescribedError& error) override {
    return note("callDidReceiveDialFailureWithError", error.what());
  }
  bool callDidAddLocalMediaStream(const Call&) override { return note("callDidAddLocalMediaStream"); }
  bool callDidAddRemoteMediaStream(const Call&) override { return note("callDidAddRemoteMediaStream"); }
  bool callDidReportInboundQualityChange(const Call&, std::int64_t quality) override {
    return note("callDidReportInboundQualityChange", std::to_string(quality));
  }
  bool callDidReceiveMediaChangeRequest(const Call&) override { return note("callDidReceiveMediaChangeRequest"); }

  Call incoming() const {
    std::lock_guard lock(mutex_);
    return incoming_;
  }

 private:
  bool note(const std::string& kind, const std::string& value = "") {
    book_.print("event: " + kind + (value.empty() ? "" : " " + value));
    book_.add({.kind = kind, .value = value});
    return true;
  }

  Book& book_;
  mutable std::mutex mutex_;
  Call incoming_;
};

class Client {
 public:
  // The seconds are converted to the clock's own ticks, so --timeout 2.5 gives a limit of 2.5 s.
  explicit Client(const Options& options)
      : options_(options),
        limit_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeoutSeconds))),
        book_(options.name),
        sessionEvents_(std::make_shared<SessionEvents>(book_)),
        topicEvents_(std::make_shared<TopicEvents>(book_)),
        callEvents_(std::make_shared<CallEvents>(book_)),
        statisticsLines_(std::make_shared<StatisticsLines>(book_)) {}

  // The sink is added first so statistics lines from the whole session are caught. The phone
  // delegate is set before the session starts, so no incoming call is missed. Registration waits
  // from index 0 for the first of three outcome events.
  int run() {
    platform::LoggingSystem::addSink(statisticsLines_);
    uc_ = KorveliOS::ZIVUC::uc(options_.url, sessionEvents_);
    uc_->phone()->setDelegate(callEvents_);
    uc_->setNetworkReachable(true);
    uc_->startSession();
    const auto registered = book_.waitFor(0, [](const Book::Event& e) {
      return e.kind == "ucDidStartSession" || e.kind == "ucDidFailToStartSession" ||
             e.kind == "ucDidReceiveSystemFailure";
    }, limit_);
    // A failure event and no answer within limit_ both count as failed and skip the actions. stop
    // runs either way.
    bool ok = registered && registered->kind == "ucDidStartSession";
    if (!ok) {
      book_.print("failed: register with " + options_.url +
                  (registered ? " (" + registered->kind + ")" : " (no answer in time)"));
    } else {
      book_.print("ok: registered with " + options_.url);
      ok = runActions();
    }
    stop();
    return ok ? 0 : 1;
  }

 private:
  // Carries out the actions, checked already by parseActions, one after the other.
  bool runActions() {
    for (const Action& args : options_.actions) {
      const std::string& action = args[0];
      // The action's arguments in order, and whether one more is there.
      std::size_t i = 1;
      // next reads the arguments in order; parseActions guarantees they are there.
      const auto next = [&] { return args[i++]; };
      const auto more = [&] { return i < args.size(); };
      bool ok = false;
      std::string described = action;
      if (action == "join") {
        const std::string topic = next();
        // An EXPIRY was checked already by parseActions; without one, 0 is passed to createTopic.
        const std::int64_t expiry = more() ? parseExpiry(next()).value_or(0) : 0;
        described += " " + topic;
        ok = join(topic, expiry);
      } else if (action == "publish") {
        const std::string topic = next();
        described += " " + topic;
        std::vector<std::pair<std::string, std::string>> pairs;
        while (more()) {
          // The pair is read at index i before next advances it. parseActions checked every pair,
          // so the optional is never empty here.
          pairs.push_back(*splitPair(args[i]));
          described += " " + next();
        }
        ok = true;
        // Pairs are published one at a time, each waiting for its own answer, and the first
        // failure stops the rest.
        for (const auto& [key, value] : pairs) {
          ok = publish(topic, key, value);
          if (!ok) break;
        }
      } else if (action == "unpublish") {
        const std::string topic = next();
        const std::string key = next();
        described += " " + topic + " " + key;
        ok = unpublish(topic, key);
      } else if (action == "send") {
        const std::string topic = next();
        const std::string message = next();
        described += " " + topic + " " + quoted(message);
        ok = send(topic, message);
      } else if (action == "expect-message") {
        const std::string topic = next();
        const std::string message = next();
        described += " " + topic + " " + quoted(message);
        // Waits from index 0, so a message that arrived before this action, even during an earlier
        // one, satisfies it once and is then consumed.
        ok = book_.waitFor(0, [&](const Book::Event& e) {
               return e.kind == "topicDidReceiveMessage" && e.topic == topic && e.message == message;
             }, limit_).has_value();
      } else if (action == "expect-data") {
        const std::string topic = next();
        const auto pair = *splitPair(next());
        described += " " + topic + " " + pair.first + "=" + pair.second;
        // Checks the current data, so a value already present passes at once.
        ok = book_.waitForData(topic, pair.first, pair.second, limit_);
      } else if (action == "leave") {
        const std::string topic = next();
        described += " " + topic;
        ok = leave(topic);
      } else if (action == "delete") {
        const std::string topic = next();
        described += " " + topic;
        ok = remove(topic);
      } else if (action == "wait") {
        const std::string seconds = next();
        described += " " + seconds;
        // parseSeconds already succeeded in parseActions, so the fallback is never used.
        std::this_thread::sleep_for(std::chrono::duration<double>(parseSeconds(seconds).value_or(0)));
        ok = true;
      } else if (action == "call") {
        const std::string address = next();
        described += " " + address;
        ok = placeCall(address);
      } else if (action == "answer") {
        const std::string media = more() ? next() : "both";
        described += " " + media;
        ok = answerCall(media);
      } else if (action == "hold" || action == "resume") {
        // The clock line is printed before the request, even when no call exists and the action
        // then fails.
        printClock(action);
        ok = holdOrResume(action == "hold");
      } else if (action == "dtmf") {
        const std::string digits = next();
        described += " " + digits;
        printClock(action);
        // dtmf, mute and unmute wait for no event; they fail only when no call was placed or
        // answered.
        ok = call_ != nullptr;
        if (ok) call_->playDTMFCode(digits, true);
      } else if (action == "mute" || action == "unmute") {
        printClock(action);
        ok = call_ != nullptr;
        if (ok) call_->enableLocalAudio(action == "unmute");
      } else if (action == "hangup") {
        ok = hangUp();
      } else if (action == "expect-end") {
        // Waits from index 0, so an ended status already recorded counts.
        ok = waitForStatus(0, KorveliOS::ZIVClientCallStatus::ended);
      } else if (action == "save-remote-frame") {
        const std::string path = next();
        described += " " + path;
        ok = saveRemoteFrame(path);
      }
      // Every action prints ok or failed with its description, and the first failure ends the run.
      book_.print((ok ? "ok: " : "failed: ") + described);
      if (!ok) return false;
    }
    return true;
  }

  // A topic is usable only if it was joined here and still reports connected; otherwise the reason
  // is printed and the action fails.
  std::shared_ptr<KorveliOS::ZIVTopic> joined(const std::string& name) {
    const auto found = topics_.find(name);
    if (found == topics_.end() || !found->second->connected()) {
      book_.print("topic " + name + " is not joined");
      return nullptr;
    }
    return found->second;
  }

  // The index is taken before createTopic, so a connect callback made during it is caught. An
  // already connected topic returns at once. The map entry is replaced even when joining fails, so
  // joining one name twice keeps the newer topic.
  bool join(const std::string& name, std::int64_t expiry) {
    const std::size_t from = book_.size();
    auto topic = uc_->aed()->createTopic(name, expiry, topicEvents_);
    topics_[name] = topic;
    if (topic->connected()) return true;
    const auto answer = book_.waitFor(from, [&](const Book::Event& e) {
      return e.topic == name && (e.kind == "topicDidConnectWithData" || e.kind == "topicDidNotConnect");
    }, limit_);
    return answer && answer->kind == "topicDidConnectWithData";
  }

  // The wait matches topic and key but not value, so any answer for that key ends it.
  bool publish(const std::string& name, const std::string& key, const std::string& value) {
    auto topic = joined(name);
    if (!topic) return false;
    const std::size_t from = book_.size();
    topic->submitData(key, value);
    const auto answer = book_.waitFor(from, [&](const Book::Event& e) {
      return e.topic == name && e.key == key && (e.kind == "topicDidSubmit" || e.kind == "topicDidNotSubmit");
    }, limit_);
    return answer && answer->kind == "topicDidSubmit";
  }

  bool unpublish(const std::string& name, const std::string& key) {
    auto topic = joined(name);
    if (!topic) return false;
    const std::size_t from = book_.size();
    topic->deleteData(key);
    const auto answer = book_.waitFor(from, [&](const Book::Event& e) {
      return e.topic == name && e.key == key && (e.kind == "topicDidDeleteData" || e.kind == "topicDidNotDeleteData");
    }, limit_);
    return answer && answer->kind == "topicDidDeleteData";
  }

  // Both outcomes are matched on the text sent, which the failure event carries in value.
  bool send(const std::string& name, const std::string& message) {
    auto topic = joined(name);
    if (!topic) return false;
    const std::size_t from = book_.size();
    topic->sendAedMessage(message);
    const auto answer = book_.waitFor(from, [&](const Book::Event& e) {
      return e.topic == name && ((e.kind == "topicDidSendMessage" && e.message == message) ||
                                 (e.kind == "topicDidNotSendMessage" && e.value == message));
    }, limit_);
    return answer && answer->kind == "topicDidSendMessage";
  }

  // No event marks a leave, so connected is polled every 10 ms until limit_ passes.
  bool leave(const std::string& name) {
    auto topic = joined(name);
    if (!topic) return false;
    topic->disconnect();
    const auto deadline = Clock::now() + limit_;
    while (topic->connected() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return !topic->connected();
  }

  // disconnect(true) is the delete action; its answer is either topicDidDelete or
  // topicDidNotDelete.
  bool remove(const std::string& name) {
    auto topic = joined(name);
    if (!topic) return false;
    const std::size_t from = book_.size();
    topic->disconnect(true);
    const auto answer = book_.waitFor(from, [&](const Book::Event& e) {
      return e.topic == name && (e.kind == "topicDidDelete" || e.kind == "topicDidNotDelete");
    }, limit_);
    return answer && answer->kind == "topicDidDelete";
  }

  // Waits for the call to reach `status` (true) or to fail or end first (false).
  bool waitForStatus(std::size_t from, KorveliOS::ZIVClientCallStatus status) {
    const std::string wanted(rawValue(status));
    const std::string ended(rawValue(KorveliOS::ZIVClientCallStatus::ended));
    const auto answer = book_.waitFor(from, [&](const Book::Event& e) {
      return (e.kind == "callDidChange" && (e.value == wanted || e.value == ended)) ||
             e.kind == "callDidReceiveCallFailureWithError" || e.kind == "callDidReceiveDialFailureWithError";
    }, limit_);
    return answer && answer->kind == "callDidChange" && answer->value == wanted;
  }

  // The index is taken before the request, so status events raised while the call is created are
  // seen. The promise is shared so that it outlives this function if the callback comes after the
  // timeout.
  bool placeCall(const std::string& address) {
    const std::size_t from = book_.size();
    auto placed = std::make_shared<std::promise<std::shared_ptr<KorveliOS::ZIVClientCall>>>();
    auto future = placed->get_future();
    uc_->phone()->createCallAsync(address, KorveliOS::ZIVMediaDirection::sendAndReceive,
                                  KorveliOS::ZIVMediaDirection::sendAndReceive, callEvents_,
                                  [placed](std::shared_ptr<KorveliOS::ZIVClientCall> call) { placed->set_value(call); });
    if (future.wait_for(limit_) != std::future_status::ready) return false;
    call_ = future.get();
    // A null call fails straight away; otherwise the call must reach inCall.
    return call_ && waitForStatus(from, KorveliOS::ZIVClientCallStatus::inCall);
  }

  // The incoming event is looked for from index 0, so a call that rang before this action is
  // answered.
  bool answerCall(const std::string& media) {
    const std::size_t from = book_.size();
    const auto arrived = book_.waitFor(0, [](const Book::Event& e) { return e.kind == "phoneDidReceive"; }, limit_);
    call_ = arrived ? callEvents_->incoming() : nullptr;
    if (!call_) return false;
    using D = KorveliOS::ZIVMediaDirection;
    // The delegate is set before answering, so the status changes that answering causes are
    // recorded.
    call_->setDelegate(callEvents_);
    // The first direction is audio and the second video: "audio" gives audio only, "video" gives
    // video only, and "both" gives both.
    call_->answer(media == "video" ? D::none : D::sendAndReceive, media == "audio" ? D::none : D::sendAndReceive);
    return waitForStatus(from, KorveliOS::ZIVClientCallStatus::inCall);
  }

  // Nanoseconds on the steady clock; the values compare only with other readings of the same
  // monotonic clock.
  void printClock(const std::string& action) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    book_.print("clock: " + action + " " + std::to_string(now.count()));
  }

  // Either way, success is a new remote media stream after the request; no status change is
  // awaited.
  bool holdOrResume(bool hold) {
    if (!call_) return false;
    const std::size_t from = book_.size();
    hold ? call_->hold() : call_->resume();
    return book_.waitFor(from, [](const Book::Event& e) { return e.kind == "callDidAddRemoteMediaStream"; }, limit_)
        .has_value();
  }

  bool hangUp() {
    if (!call_) return false;
    const std::size_t from = book_.size();
    call_->end();
    return waitForStatus(from, KorveliOS::ZIVClientCallStatus::ended);
  }

  // The picture the kit's drawing surface in `view` shows, if it has drawn one.
  static std::shared_ptr<const platform::MTLTexture> drawnPicture(const platform::View& view) {
    for (const auto& subview : view.subviews()) {
      if (const auto surface = std::dynamic_pointer_cast<platform::MTKView>(subview)) {
        if (auto picture = surface->presentedTexture()) return picture;
      }
    }
    return nullptr;
  }

  // The view is requested asynchronously and then given a 320x240 frame to draw into. The code
  // polls every 20 ms until a picture appears. Each of the two waits gets its own limit_, so the
  // action can take up to twice limit_.
  bool saveRemoteFrame(const std::string& path) {
    if (!call_) return false;
    auto asked = std::make_shared<std::promise<std::shared_ptr<platform::View>>>();
    auto future = asked->get_future();
    call_->remoteBufferViewAsync([asked](std::shared_ptr<platform::View> view) { asked->set_value(std::move(view)); });
    if (future.wait_for(limit_) != std::future_status::ready) return false;
    const auto view = future.get();
    if (!view) return false;
    view->setFrame({0, 0, 320, 240});
    const auto deadline = Clock::now() + limit_;
    auto picture = drawnPicture(*view);
    while (!picture && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      picture = drawnPicture(*view);
    }
    if (!picture) return false;
    const auto png = platform::pngData(picture->pixels());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // An encoding with no bytes still leaves a truncated file, and it counts as a failure, as does
    // a failed write.
    if (png.empty() || !file.flush()) return false;
    book_.print("remote video frame " + std::to_string(picture->width()) + "x" + std::to_string(picture->height()) +
                " saved as " + path);
    return true;
  }

  // Waits at most 5 s for the session to stop, then drops topics, the call and the session. The
  // sink is removed last, and detach after the removal keeps a write still in progress from
  // printing through the Book.
  void stop() {
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    uc_->stopSessionAsync([stopped] { stopped->set_value(); });
    done.wait_for(5s);
    topics_.clear();
    call_.reset();
    uc_.reset();
    platform::LoggingSystem::removeSink(statisticsLines_);
    statisticsLines_->detach();
  }

  // A reference, so the Options must outlive the Client, as they do in main.
  const Options& options_;
  Clock::duration limit_;
  Book book_;
  std::shared_ptr<SessionEvents> sessionEvents_;
  std::shared_ptr<TopicEvents> topicEvents_;
  std::shared_ptr<CallEvents> callEvents_;
  std::shared_ptr<StatisticsLines> statisticsLines_;
  std::shared_ptr<KorveliOS::ZIVUC> uc_;
  // The current call, set by call or answer. Every call action fails while it is null.
  std::shared_ptr<KorveliOS::ZIVClientCall> call_;
  // Topic name to the topic last created under it by join.
  std::map<std::string, std::shared_ptr<KorveliOS::ZIVTopic>> topics_;
};

}  // namespace

int main(int argc, char** argv) {
  // Options are parsed first, so usage errors and --help exit before logging, audio or the network
  // are touched.
  const Options options = parseOptions(argc, argv);
  if (!options.verbose) platform::LoggingSystem::setConsoleLevel(platform::LogLevel::warning);
  // The audio choice is made before the Client and its session exist.
  platform::AudioSession::setUsesTestTone(options.tone);
  Client client(options);
  return client.run();
}
