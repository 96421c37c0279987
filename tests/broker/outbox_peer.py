#!/usr/bin/python3
"""The outbox tests' independent AMQP client (pika); settings from the S2V_BROKER_* variables.
  declare QUEUE KEY   durable queue bound to the exchange with KEY (survives a broker restart)
  drain QUEUE         print one JSON list of {"body", "delivery_mode"}, oldest first, and empty the queue
  delete QUEUE
"""
import json
import os
import sys

import pika


def main(argv):
    env = os.environ
    params = pika.ConnectionParameters(
        host="127.0.0.1", port=int(env.get("S2V_BROKER_PORT", "5679")),
        virtual_host=env.get("S2V_BROKER_VHOST", "/api"),
        credentials=pika.PlainCredentials(env.get("S2V_BROKER_USER", "s2v_test"),
                                          env.get("S2V_BROKER_PASSWORD", "s2v_test_password")),
        connection_attempts=5, retry_delay=2, socket_timeout=10, blocked_connection_timeout=30)
    exchange = env.get("S2V_BROKER_EXCHANGE", "kestil.api")
    connection = pika.BlockingConnection(params)
    channel = connection.channel()
    if argv[1] == "declare":
        channel.exchange_declare(exchange, exchange_type="topic", durable=True)
        channel.queue_declare(argv[2], durable=True)
        channel.queue_bind(argv[2], exchange, routing_key=argv[3])
    elif argv[1] == "drain":
        seen = []
        while True:
            method, props, body = channel.basic_get(argv[2], auto_ack=True)
            if method is None:
                break
            seen.append({"body": body.decode("utf-8", "replace"), "delivery_mode": props.delivery_mode})
        sys.stdout.write(json.dumps(seen) + "\n")
    elif argv[1] == "delete":
        channel.queue_delete(argv[2])
    else:
        raise SystemExit("unknown command " + argv[1])
    connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
