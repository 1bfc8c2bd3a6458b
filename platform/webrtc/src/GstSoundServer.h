// The machine's sound server (PulseAudio, or PipeWire through its PulseAudio interface) as calls'
// audio input and output.
#pragma once

#include <string>

namespace platform::gst {

// Whether calls' audio goes through the sound server: decided once per process, at the first
// ask (on the engine thread: the probe connects to a local socket), from the audio session's
// test-tone setting and whether a server answers. The first decision writes one info line.
bool useSoundServer();

// The socket path of the sound server that the environment names (PULSE_SERVER, else the user's
// runtime directory's "pulse/native"); empty when it names none that is a local socket.
std::string soundServerSocket();

// Whether a server accepts a connection on the local socket `path`.
bool soundServerAnswers(const std::string& path);

}  // namespace platform::gst
