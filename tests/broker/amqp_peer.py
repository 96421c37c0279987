#!/usr/bin/python3
"""An independent AMQP client (pika) for the broker link tests.

Connection settings come from the S2V_BROKER_* variables of scripts/broker-env.
  setup                         declare the durable topic exchange (idempotent)
  publish KEY HEX_BODY [COUNT]  publish COUNT copies of the body under KEY
  publish-seq KEY PREFIX COUNT  publish PREFIX0 .. PREFIX<COUNT-1> under KEY, in order
  publish-as USER PASSWORD USER_ID KEY HEX_BODY
                                log in as USER and publish with the user-id property USER_ID ("-": none);
                                prints "published", or "refused" when the broker closes the channel
  listen KEY [KEY...]           bind a private queue with the keys, print READY, then one JSON line per message
  queue-info QUEUE              print {"exists", "messages", "consumers", "durable"}
  delete-queue QUEUE
"""
import json
import os
import sys

import pika


def parameters(user=None, password=None):
    env = os.environ
    return pika.ConnectionParameters(
        host="127.0.0.1",
        port=int(env.get("S2V_BROKER_PORT", "5679")),
        virtual_host=env.get("S2V_BROKER_VHOST", "/api"),
        credentials=pika.PlainCredentials(user or env.get("S2V_BROKER_USER", "s2v_test"),
                                          password or env.get("S2V_BROKER_PASSWORD", "s2v_test_password")),
        connection_attempts=3, retry_delay=1, socket_timeout=10, blocked_connection_timeout=30)


EXCHANGE = os.environ.get("S2V_BROKER_EXCHANGE", "kestil.api")


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def publish_as(user, password, user_id, key, body):
    connection = pika.BlockingConnection(parameters(user, password))
    channel = connection.channel()
    channel.confirm_delivery()
    properties = pika.BasicProperties(user_id=None if user_id == "-" else user_id)
    try:
        channel.basic_publish(EXCHANGE, key, body, properties)
        print("published", flush=True)
    except pika.exceptions.ChannelClosedByBroker:
        print("refused", flush=True)
    connection.close()
    return 0


def main(argv):
    command = argv[1]
    if command == "publish-as":
        return publish_as(argv[2], argv[3], argv[4], argv[5], bytes.fromhex(argv[6]))
    connection = pika.BlockingConnection(parameters())
    channel = connection.channel()
    if command == "setup":
        channel.exchange_declare(EXCHANGE, exchange_type="topic", durable=True)
    elif command == "publish":
        key, body = argv[2], bytes.fromhex(argv[3])
        count = int(argv[4]) if len(argv) > 4 else 1
        channel.confirm_delivery()
        for _ in range(count):
            channel.basic_publish(EXCHANGE, key, body)
    elif command == "publish-seq":
        channel.confirm_delivery()
        for i in range(int(argv[4])):
            channel.basic_publish(EXCHANGE, argv[2], (argv[3] + str(i)).encode())
    elif command == "listen":
        queue = channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
        for key in argv[2:]:
            channel.queue_bind(queue, EXCHANGE, routing_key=key)
        out("READY")

        def on_message(ch, method, props, body):
            out({"routing_key": method.routing_key, "body_hex": body.hex(),
                 "content_type": props.content_type, "content_encoding": props.content_encoding,
                 "delivery_mode": props.delivery_mode, "headers": props.headers})
            ch.basic_ack(method.delivery_tag)

        channel.basic_consume(queue, on_message)
        channel.start_consuming()
    elif command == "queue-info":
        try:
            ok = channel.queue_declare(argv[2], passive=True).method
        except pika.exceptions.ChannelClosedByBroker:
            out({"exists": False})
            return 0
        info = {"exists": True, "messages": ok.message_count, "consumers": ok.consumer_count}
        try:
            # Re-declaring with other flags than the queue's own is refused: this tells durability.
            connection.channel().queue_declare(argv[2], durable=True)
            info["durable"] = True
        except pika.exceptions.ChannelClosedByBroker:
            info["durable"] = False
        out(info)
    elif command == "delete-queue":
        channel.queue_delete(argv[2])
    else:
        raise SystemExit("unknown command " + command)
    connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
