// The application messages the window posts to itself, as Qt events, so that they are
// handled in posting order by the window's thread, also inside the modal loops of its
// message boxes.
#pragma once

#include <QEvent>
#include <cstdint>
#include <memory>

#include "engine/job.h"
#include "engine/manager.h"

namespace tonmerle {

// The messages (values of WM_APP + n).
enum AppMessage : uint32_t {
  APPMSG_EXIT = 0x8001,
  APPMSG_ABORT = 0x8002,
  APPMSG_START_JOB = 0x8009,  // carries the job, whose ownership travels with the message
  APPMSG_JOB_DONE = 0x800A,   // carries one of the outcomes below
};

// The outcomes of APPMSG_JOB_DONE: the manager's end notices and the window's own abort.
enum JobDoneOutcome : int32_t {
  JOB_DONE_FINISHED = JOB_END_FINISHED,
  JOB_DONE_ABORTED = 1,
  JOB_DONE_EXIT = JOB_END_EXIT,
};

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
