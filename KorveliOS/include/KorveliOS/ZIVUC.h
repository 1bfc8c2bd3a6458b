// The session: the one object an application makes to use the kit. It connects to the signalling
// gateway, registers there, and gives access to the data topics (aed()) and the phone (phone()).
//
//   auto uc = KorveliOS::ZIVUC::uc("wss://gateway.example/ws", myDelegate);
//   uc->setNetworkReachable(true);
//   uc->startSession();           // myDelegate hears ucDidStartSession once registered
//   ...
//   uc->stopSession();
//
// The configuration string is the gateway's WebSocket URL, used unchanged. A text the kit cannot
// use as a URL shows when the session starts (ucDidFailToStartSession).
//
// The operations without a completion start their work on the kit's transport thread and return
// at once; their ...Async forms call the completion (on the kit's transport thread) when the work
// has finished. None reports an error to the caller. Work started by an operation without a
// completion holds the session weakly: a session the application has released does nothing more.
// Property accessors may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <KorveliOS/LoggingLevel.h>
#include <KorveliOS/ZIVUCDelegate.h>
#include <KorveliOS/ZIVUCOptions.h>

namespace KorveliOS {

class ZIVClientAED;
class ZIVClientPhone;

class ZIVUC : public std::enable_shared_from_this<ZIVUC> {
 public:
  // The kit's side of the session; the application never sees it defined.
  class Impl;

  using Completion = std::function<void()>;
  using FactoryCompletion = std::function<void(std::shared_ptr<ZIVUC>)>;

  // --- Factories. Each makes a new session; the delegate may be null. Never null.
  // No STUN servers, no options. Returns once the session exists.
  static std::shared_ptr<ZIVUC> uc(std::string configuration, std::shared_ptr<ZIVUCDelegate> delegate);
  // The same, made on the kit's transport thread; the completion receives the session there.
  static void ucAsync(std::string configuration, std::shared_ptr<ZIVUCDelegate> delegate,
                      FactoryCompletion completion);
  // With STUN server URLs for the calls' media, no options.
  static void ucAsync(std::string configuration, std::vector<std::string> stunServers,
                      std::shared_ptr<ZIVUCDelegate> delegate, FactoryCompletion completion);
  // With STUN server URLs and options.
  static void ucAsync(std::string configuration, std::vector<std::string> stunServers,
                      std::shared_ptr<ZIVUCDelegate> delegate, ZIVUCOptions options, FactoryCompletion completion);

  // Routes the kit's log output to standard output, once per process. The level is not used.
  static void logToFile(LoggingLevel level);

  ZIVUC(const ZIVUC&) = delete;
  ZIVUC& operator=(const ZIVUC&) = delete;
  ~ZIVUC();

  // --- Life cycle.
  // Opens the gateway connection (once the network is reported reachable) and registers. Does
  // nothing on a stopped session or one that lost its connection after registering.
  void startSession();
  void startSessionAsync(Completion completion);
  // Ends every call and closes the connection; sends nothing to the gateway. A stopped session
  // cannot connect again: make a new one.
  void stopSession();
  void stopSessionAsync(Completion completion);
  // Whether the network can be reached. The connection opens only while it is reported
  // reachable; false and then true again reopens it.
  void setNetworkReachable(bool reachable);
  void setNetworkReachableAsync(bool reachable, Completion completion);
  // Turns certificate verification off (true) or on (false) for the next connection the session
  // makes. Every connection made without verification logs a warning.
  void acceptAnyCertificate(bool accept);

  // --- Properties.
  // The application's delegate, held weakly.
  std::shared_ptr<ZIVUCDelegate> delegate() const;
  void setDelegate(std::shared_ptr<ZIVUCDelegate> delegate);
  // The topic factory. Setting it replaces the one kept here only; the session's inbound topic
  // messages still reach the factory the session was made with.
  std::shared_ptr<ZIVClientAED> aed() const;
  void setAed(std::shared_ptr<ZIVClientAED> aed);
  // Whether the WebSocket connection sends stored cookies; false unless set.
  bool useCookies() const;
  void setUseCookies(bool useCookies);
  // The last connection state the WebSocket reported ("isWebSocketActive"); false at first.
  bool connection() const;
  void setConnection(bool connection);
  // The phone, made on first use; every read gives the same phone until another is set. Setting
  // one replaces the phone kept here only: the gateway's call messages still reach the phone the
  // session made.
  std::shared_ptr<ZIVClientPhone> phone();
  void setPhone(std::shared_ptr<ZIVClientPhone> phone);

 private:
  ZIVUC();

  std::unique_ptr<Impl> impl_;
};

}  // namespace KorveliOS
