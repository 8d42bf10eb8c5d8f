// Tests of the process-wide objects.
#include "support/service/ProcessObjects.h"

#include "support/error/Error.h"
#include "support/service/Logger.h"
#include "support/service/NtService.h"

#include <gtest/gtest.h>

TEST(ProcessObjects, ExistBeforeMainInTheirInitialState) {
    EXPECT_EQ(&ProcessService(), NtService::Current());
    EXPECT_EQ(SERVICE_START_PENDING, ProcessService().GetStatus().currentState);
    EXPECT_TRUE(SpareError().IsEmpty());
    EXPECT_NE(&TlsSetupLock(0), &TlsSetupLock(1));
    Logger fresh; // the state the process's Logger starts in
    EXPECT_STREQ("Error", fresh.GetTag());
    EXPECT_EQ(LOG_TO_STDERR, fresh.GetDestination());
}
