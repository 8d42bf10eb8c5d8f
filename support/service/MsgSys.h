// Messages of support/service: threads and the service wrapper (support catalogue,
// numbers 200-299), and the server-component lines that the launcher logs.
#pragma once

#include "support/text/MessageId.h"

// Pairs message codes with texts for process, service and quiesce events. NtService.cc and
// Threader.cc hand an entry to Error::Set and then add one argument for each %name% placeholder,
// in the order of the text; the second argument of Code equals the number of placeholders, so
// text, code and callers have to change together.
struct MsgSys {
    static constexpr MessageId CantCreateProcess = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 200), "Can't create process"};
    static constexpr MessageId CantRemoveThread = {
        MessageId::Code(E_FATAL, 1, EV_INTERNAL, ES_SUPPORT, 201),
        "Can't remove thread entry %id%"};
    static constexpr MessageId CantStartService = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 202),
        "Can not start the Vorquill Service"};
    static constexpr MessageId CantRegisterService = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 203),
        "Can not register the Vorquill Service"};
    static constexpr MessageId CantTalkToServiceManager = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 204),
        "Cannot communicate with Service Control Manager"};

    static constexpr MessageId Quiescing = {
        MessageId::Code(E_INFO, 3, EV_NONE, ES_DM, 900),
        "Vorquill Server quiescing %date% pid %pid%, %cnt% thread(s)."};
    // The 15 seconds are fixed text: they repeat the bound of the wait loop in
    // MultiThreader::Quiesce and have to change with it.
    static constexpr MessageId QuiesceFailed = {
        MessageId::Code(E_WARN, 2, EV_NONE, ES_DM, 901),
        "Vorquill Server quiesce %date% pid %pid%, failed after 15 seconds."};
    static constexpr MessageId RestartDowngraded = {
        MessageId::Code(E_WARN, 2, EV_NONE, ES_DM, 902),
        "Vorquill Server %date% pid %pid%, downgrading restart to a shutdown."};
};
