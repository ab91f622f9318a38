/*
 * Runs the application and exits with status 0 when run returns.
 */
#include "app/Run.h"

int main() { tolvek::app::run(); }
