// The ids of the window's controls. Each control carries its id as its object name
// ("1021"), by which the tests and the screenshot tool find it; the window itself keeps
// typed pointers to the controls it works with.
#pragma once

namespace tonmerle {

enum ControlId : int {
  CONTROL_NONE = -1,             // a control the code never addresses (group boxes, captions)
  CONTROL_SAME_FOLDER = 1011,    // radio: outputs next to their sources
  CONTROL_CHOSEN_FOLDER = 1012,  // radio: outputs into the folder box's folder
  CONTROL_FOLDER = 1013,         // edit: the output folder
  CONTROL_BROWSE = 1014,         // push button: choose the output folder
  CONTROL_OVERWRITE = 1015,      // radio: an existing output is overwritten
  CONTROL_SKIP = 1016,           // radio: an existing output is left alone
  CONTROL_BIT_RATE = 1021,       // slider (QSlider): kbit/s / 8
  CONTROL_COMPLEXITY = 1022,     // slider (QSlider): encoder complexity
  CONTROL_BIT_RATE_LABEL = 1023,
  CONTROL_COMPLEXITY_LABEL = 1024,
  CONTROL_BANDWIDTH = 1025,       // combo box: BANDWIDTH_OPTIONS
  CONTROL_FRAME_DURATION = 1026,  // combo box: FRAME_DURATION_OPTIONS
  CONTROL_OUTPUT_FORMAT = 1031,   // combo box: OUTPUT_FORMAT_OPTIONS
  CONTROL_CURRENT_FILE = 1041,    // static text: the input being converted
  CONTROL_FILE_PROGRESS = 1042,
  CONTROL_FILE_PERCENT = 1043,
  CONTROL_JOB_PROGRESS = 1044,
  CONTROL_JOB_PERCENT = 1045,
  CONTROL_STATUS = 1047,    // static text: the dialog's choices away from their defaults
                            // and the drops waiting for their turn
  CONTROL_SETTINGS = 1057,  // push button: the settings dialog (詳細設定…)
  CONTROL_ABORT = 1058,
  CONTROL_EXIT = 1059,
};

}  // namespace tonmerle
