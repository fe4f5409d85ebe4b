// The forward factory of the stream hub.
#include "rtmp/forward_rules.h"

#include "foundation/log.h"
#include "rtmp/app_base.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/rtmp_pusher.h"

RTMPForwardBase* start_rtmp_forward(RTMPAppBase& application, const forward_task& task,
                                    const std::string& publish_url) {
  std::string stream_name;
  AMFObject connect_object, metadata;
  {
    // Copies the publisher's name, connect properties and metadata while holding the subscriber
    // lock, so the slow connect and publish below run without it; there is no forward while the
    // stream has no publisher.
    CAutoLock guard(application.subscriber_lock);
    if (!application.publisher) return nullptr;
    stream_name = application.publisher->stream_name;
    connect_object = application.publisher->connect_object;
    metadata = application.publisher->metadata;
  }
  auto* pusher = new (std::nothrow) RTMPPusher(&application, task.rtmps);
  if (!pusher) {
    LogInfo("%s build forward(%s) failed(no memory)!", application.describe().c_str(), task.target.c_str());
    return nullptr;
  }
  // When the pusher stops, it asks the application to drop it from its forwards; the application
  // is captured by reference.
  pusher->on_stopped = [&application](RTMPPusher& self) { application.delete_forward(&self); };
  // A failed connect deletes the pusher without stop(), because nothing was started yet.
  if (pusher->connect(task.target, kForwardConnectTimeoutMs) != 0) {
    LogInfo("%s connect forward(%s) failed(try: %d)!", application.describe().c_str(), task.target.c_str(),
            static_cast<int>(task.tries));
    delete pusher;
    return nullptr;
  }
  // The publish repeats the copied publisher data and carries the task's rule kind and publish
  // URL.
  pusher->set_stream_name(stream_name);
  pusher->set_connect_props(connect_object);
  pusher->set_metadata(metadata);
  pusher->set_rule_kind(task.kind);
  pusher->set_publish_url(publish_url);
  if (pusher->start_publish() != 0) {
    LogInfo("%s build forward(%s) failed(try: %d)!", application.describe().c_str(), task.target.c_str(),
            static_cast<int>(task.tries));
    // A failed publish stops the connected pusher before deleting it.
    pusher->stop();
    delete pusher;
    return nullptr;
  }
  return pusher;
}

void install_rtmp_forwarding() {
  // Starts from a copy of the installed factories, so only start_forward is replaced.
  hub_output_factories factories = hub_outputs();
  factories.start_forward = &start_rtmp_forward;
  set_hub_output_factories(factories);
}
