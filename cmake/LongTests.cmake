# ctest -j starts the tests of highest COST first. Without the timings of an earlier run (a fresh
# build directory, as the test command has) it starts them in the order they were added, so a test
# of twenty seconds added last became the suite's tail on two cores. The tests that take seconds
# there are named here with about those seconds, and start first; a name that is no longer a test
# is passed over. GoogleTest's tests exist only once ctest reads their discovered list, so the
# costs are set by a file each test directory includes after that list.
set(quib_long_tests
  CurlImport.QuibSendsWhatCurlSends 25
  ProgramTest.LargeArgumentsComeFromStandardInputOrAFile 17
  RunningCopyLimits.MessagesOver16MiBAnswerAsInProcess 16
  RuntimeTest.APluginsFaultsStayWithIt 13
  RuntimeTest.ImportsA64MiBFileWhole 12
  PluginRuntime.OnePluginsFaultsLeaveTheOthersAndTheSendsWorking 11
  GitCommands.WorktreeWatchDebouncesAndStopsOnItsEvent 10
  SyncKillTest.AnAnsweredRewriteOfAnEstablishedDatabaseOutlivesASigkill 10
  MessageScan.TakesNothingTheParserRefusesAndReadsMembersAsItDoes 10
  BoundedServer.ASlowReaderOfALargeReplyIsKept 9
  RuntimeTest.AMessagePastTheLimitFailsItsCallAndTheConnectionStays 7
  RuntimeTest.ARuntimeThatKeepsDyingIsGivenUp 7
  GrpcCalls.EveryCancelOfAServerStreamReachesTheServer 6
  Reflection.AReflectionWaitingOnTheNetworkHoldsUpNoOtherCommand 6
  GrpcCalls.AStreamWhoseEventsCannotBeStoredEndsWithTheErrorAndNoGap 6
  LifecycleRecords.ImportFilesAndPaths 6
  WebsocketTest.AConnectionWhoseEventsCannotBeStoredClosesWithTheErrorAndNoGap 6
  PluginRuntime.AKilledRuntimeIsBackWithinSecondsAndTheCallWaitingForItFailsAtOnce 6
  InstallTest.LocalInstallsAndUninstallsKeepRecordsAndPluginsInStep 5
  ImportSources.FilesAreReadUpToTheCapAndDirectoriesByPath 5
  GitCommands.ThousandsOfPathsAreUnstagedInOnePass 5
  BoundedServer.LargeMessagesPassWholeInOneFrameUpToTheLimit 5
  SyncKillTest.AnAnsweredApplyOfAFreshDatabaseOutlivesASigkill 5
  ProgramTest.TyposAreNamed 5
)

set(quib_long_tests_file "${PROJECT_BINARY_DIR}/long_tests.cmake")
set(quib_long_tests_text "")
while(quib_long_tests)
  list(POP_FRONT quib_long_tests name seconds)
  string(APPEND quib_long_tests_text "set_tests_properties([=[${name}]=] PROPERTIES COST ${seconds})\n")
endwhile()
file(WRITE "${quib_long_tests_file}" "${quib_long_tests_text}")

# Every directory whose tests GoogleTest discovers includes the file after their list.
function(quib_cost_long_tests dir)
  get_property(includes DIRECTORY "${dir}" PROPERTY TEST_INCLUDE_FILES)
  if(includes)
    set_property(DIRECTORY "${dir}" APPEND PROPERTY TEST_INCLUDE_FILES "${quib_long_tests_file}")
  endif()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quib_cost_long_tests("${sub}")
  endforeach()
endfunction()
quib_cost_long_tests("${PROJECT_SOURCE_DIR}")
