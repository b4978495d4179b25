#include "encode/encode_pipeline.h"
