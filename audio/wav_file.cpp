#include "audio/wav_file.h"
