"""A Modbus RTU server of another make, for the tool to poll: module 1 with
12345, 123 and 1234 in holding registers 0 to 2, served on the serial device
given as the only argument until the process is ended."""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

registers = ModbusSequentialDataBlock(0, [12345, 123, 1234, 0, 0, 0, 0, 0])
module = ModbusSlaveContext(hr=registers, zero_mode=True)
StartSerialServer(context=ModbusServerContext(slaves={1: module}, single=False),
                  framer=ModbusRtuFramer, port=sys.argv[1], baudrate=9600)
