/* The least a master program does for one exchange, for the paced-line benchmark: libmodbus
 * opens the line, sends one request to a station and takes its reply.
 *   bench-libmodbus-master DEVICE BAUD read|write STATION
 * read: holding register 1 ("register 1: VALUE"); write: register 1 := 0x0055 ("written"). */
#include <modbus.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char *argv[])
{
    if (argc != 5) {
        fprintf(stderr, "usage: bench-libmodbus-master DEVICE BAUD read|write STATION\n");
        return 2;
    }
    modbus_t *context = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
    if (!context || modbus_set_slave(context, atoi(argv[4])) != 0 || modbus_connect(context) != 0) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 5;
    }
    modbus_set_response_timeout(context, 1, 0);
    int status = 0;
    if (strcmp(argv[3], "read") == 0) {
        uint16_t value = 0;
        if (modbus_read_registers(context, 1, 1, &value) == 1)
            printf("register 1: %u\n", value);
        else
            status = 1;
    } else if (modbus_write_register(context, 1, 0x0055) == 1) {
        printf("written\n");
    } else {
        status = 1;
    }
    if (status != 0)
        fprintf(stderr, "exchange failed: %s\n", modbus_strerror(errno));
    modbus_close(context);
    modbus_free(context);
    return status;
}
