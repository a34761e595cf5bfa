// The crypto module's progress window as a subclass of the job frame builds
// it: the form from resources/Pellix, sized in dialog units.
#pragma once

#include "progress/job_window.h"
#include "ui_CDialog_Progress.h"

namespace vz::progress_test {

class CDialog_Progress : public progress::JobWindow {
  Q_OBJECT

 public:
  explicit CDialog_Progress(progress::Job& job);

  QProgressBar& bar() { return *form_.progressBar; }

 private:
  Ui::CDialog_Progress form_;
};

}  // namespace vz::progress_test
