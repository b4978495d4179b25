// The application messages the window posts to itself (APPMSG_EXIT, APPMSG_ABORT,
// APPMSG_START_JOB, APPMSG_JOB_DONE from engine/manager.h) as Qt events, so that they are
// handled in posting order by the window's thread, also inside the modal loops of its
// message boxes.
#pragma once

#include <QEvent>
#include <cstdint>
#include <memory>

#include "engine/job.h"

namespace tonmerle {

class AppMessageEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 1);

  AppMessageEvent(uint32_t message, int32_t wParam, std::unique_ptr<ConversionJob> job = nullptr)
      : QEvent(kType), message_(message), wParam_(wParam), job_(std::move(job)) {}

  uint32_t message() const { return message_; }  // APPMSG_*
  int32_t wParam() const { return wParam_; }     // the outcome of APPMSG_JOB_DONE, else 0
  // The job of APPMSG_START_JOB; an event dropped unhandled releases it.
  std::unique_ptr<ConversionJob>& job() { return job_; }

 private:
  uint32_t message_;
  int32_t wParam_;
  std::unique_ptr<ConversionJob> job_;
};

}  // namespace tonmerle
