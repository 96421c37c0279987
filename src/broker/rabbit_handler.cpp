#include "rabbit_handler.h"

#include <QPointer>

void RabbitHandler::messageReceived()
{
    // One message per call, oldest first. The broker thread acknowledged it when it arrived, before
    // anything acts on it: a command is carried out at most once.
    if (!has_received_message())
        return;
    const ReceivedMessage message = take_received_message();
    QPointer<RabbitHandler> alive(this); // a receiver may destroy the link
    emit data_received(message.data);
    if (alive)
        emit data_received_from(message.data, message.user_id);
}
