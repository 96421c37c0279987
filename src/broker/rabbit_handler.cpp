#include "rabbit_handler.h"

void RabbitHandler::messageReceived()
{
    // One message per call, oldest first. The broker thread acknowledged it when it arrived, before
    // anything acts on it: a command is carried out at most once.
    if (has_received_message())
        emit data_received(take_received_message());
}
