// The parts of a hub session that do not depend on the connection.
#include "rtmp/hub_session.h"

#include "rtmp/rtmp_application.h"

std::string RTMPSession::get_url() const { return app_url + "/" + stream_name; }

void RTMPSession::build_metadata(std::string& out) const {
  amf_write_string(out, "onMetaData");
  amf_write_ecma_array(out, metadata);
}

void RTMPSession::set_application(RTMPApplication* application) {
  std::lock_guard<std::mutex> guard(application_lock_);
  application_ = application;
}

RTMPApplication* RTMPSession::application() const {
  std::lock_guard<std::mutex> guard(application_lock_);
  return application_;
}

void RTMPSession::feed_media(SharedBuffer* buffer) {
  if (!buffer) return;
  // Held across on_media (one queue append) so that clearing the pointer
  // waits for a feed in progress.
  std::lock_guard<std::mutex> guard(application_lock_);
  if (application_)
    application_->on_media(buffer);
  else
    delete buffer;
}
