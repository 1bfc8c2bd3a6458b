/*
 * Deadlines come from QORHelpers::RunLoop; execute ignores its deadline and answers canRun at
 * once.
 */
#include <TamoHelpers/RunLoop.h>

#include <QORHelpers/RunLoop.h>

namespace TamoHelpers {

RunLoop::Deadline RunLoop::timeInterval(double seconds) { return QORHelpers::RunLoop::timeInterval(seconds); }

asio::awaitable<bool> RunLoop::execute(Deadline, bool canRun) { co_return canRun; }

}  // namespace TamoHelpers
