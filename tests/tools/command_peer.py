"""Stands in for the service on the broker: consumes one queue and answers each command.

msg_type "silent" gets no answer, "noisy" first an answer with another cmd_id, "fail" an error
answer; anything else an answer whose data echoes the request. Prints "ready" once consuming.
Ends by itself after five minutes.
"""
import json
import os
import sys
import time

import pika


def main():
    queue, routing_key = sys.argv[1], sys.argv[2]
    credentials = pika.PlainCredentials(os.environ["S2V_BROKER_USER"], os.environ["S2V_BROKER_PASSWORD"])
    parameters = pika.ConnectionParameters(host="127.0.0.1", port=int(os.environ["S2V_BROKER_PORT"]),
                                           virtual_host=os.environ["S2V_BROKER_VHOST"], credentials=credentials,
                                           connection_attempts=3, retry_delay=1, socket_timeout=10)
    exchange = os.environ["S2V_BROKER_EXCHANGE"]
    connection = pika.BlockingConnection(parameters)
    channel = connection.channel()
    channel.queue_declare(queue=queue, exclusive=True, auto_delete=True)
    channel.queue_bind(queue=queue, exchange=exchange, routing_key=routing_key)

    def answer(sender, reply):
        channel.basic_publish(exchange=exchange, routing_key=sender, body=json.dumps(reply))

    def on_message(ch, method, properties, body):
        request = json.loads(body)
        msg_type, sender, cmd_id = request.get("msg_type"), request.get("sender", ""), request.get("cmd_id", "")
        if msg_type == "silent":
            return
        if msg_type == "noisy":
            answer(sender, {"cmd_id": "someone-else", "msg_type": "response", "data": {"right": False}})
            answer(sender, {"cmd_id": cmd_id, "msg_type": "response", "data": {"right": True}})
        elif msg_type == "fail":
            answer(sender, {"cmd_id": cmd_id, "msg_type": "error", "data": "Can't handle this command:fail"})
        else:
            answer(sender, {"cmd_id": cmd_id, "msg_type": "response", "data": {"echo": request}})

    channel.basic_consume(queue=queue, on_message_callback=on_message, auto_ack=True)
    print("ready", flush=True)
    end = time.monotonic() + 300
    while time.monotonic() < end:
        connection.process_data_events(time_limit=0.2)
    connection.close()


if __name__ == "__main__":
    main()
