// How a pending forward becomes a running one: the forward factory that the
// stream hub calls for each try of a forward task (connect to the target,
// configure the publish from the stream's publisher, publish).
//
// The hub keeps the tasks, their tries and the list of running forwards, and
// turns central-server requests into tasks; the factory runs on the hub's
// forward builder thread with no hub lock held (one try can take the connect
// timeout plus two rtmp/fwdtimeout waits).
#pragma once

#include <string>

#include "rtmp/policy_tables.h"

class RTMPAppBase;
class RTMPForwardBase;

// Connect timeout of one forward try.
constexpr int kForwardConnectTimeoutMs = 9000;

// One try of a task: an RTMPPusher connected to the task's target over RTMP
// or RTMPS (the task's flag) and publishing at publish_url (under the
// publisher's own stream name when it is empty); null after a failed try,
// with the reason logged.
RTMPForwardBase* start_rtmp_forward(RTMPAppBase& application, const forward_task& task,
                                    const std::string& publish_url);

// Registers start_rtmp_forward as the hub's forward factory, keeping the
// other factories; once at start-up, before any stream is published.
void install_rtmp_forwarding();
