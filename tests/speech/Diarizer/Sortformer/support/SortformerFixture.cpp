#include "tests/speech/Diarizer/Sortformer/support/SortformerFixture.h"
