<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>ControlNames</name>
    <message>
        <source>保存设置</source>
        <translation>Save settings</translation>
    </message>
    <message>
        <source>设备地址</source>
        <translation>Station address</translation>
    </message>
    <message>
        <source>功能码</source>
        <translation>Function code</translation>
    </message>
    <message>
        <source>超始地址</source>
        <translation>Start address</translation>
    </message>
    <message>
        <source>数据长度</source>
        <translation>Register count</translation>
    </message>
    <message>
        <source>定时时长(ms)</source>
        <translation>Poll interval (ms)</translation>
    </message>
    <message>
        <source>单次查询</source>
        <translation>Read once</translation>
    </message>
    <message>
        <source>循环查询</source>
        <translation>Start polling</translation>
    </message>
    <message>
        <source>停止循环查询</source>
        <translation>Stop polling</translation>
    </message>
    <message>
        <source>发送命令</source>
        <translation>Request sent</translation>
    </message>
    <message>
        <source>接收数据</source>
        <translation>Reply received</translation>
    </message>
    <message>
        <source>当前地址</source>
        <translation>Current address</translation>
    </message>
    <message>
        <source>新地址</source>
        <translation>New address</translation>
    </message>
    <message>
        <source>执行地址修改</source>
        <translation>Change address</translation>
    </message>
    <message>
        <source>读地址</source>
        <translation>Read address</translation>
    </message>
    <message>
        <source>通道%1</source>
        <translation>Channel %1</translation>
    </message>
    <message>
        <source>状态: 串口未连接</source>
        <translation>Status: port not connected</translation>
    </message>
    <message>
        <source>状态: 等待应答</source>
        <translation>Status: waiting for reply</translation>
    </message>
    <message>
        <source>状态: 已应答</source>
        <translation>Status: replied</translation>
    </message>
    <message>
        <source>%1 状态: 吸合</source>
        <translation>%1 state: on</translation>
    </message>
    <message>
        <source>%1 状态: 断开</source>
        <translation>%1 state: off</translation>
    </message>
    <message>
        <source>%1 置高</source>
        <translation>%1 on</translation>
    </message>
    <message>
        <source>%1 置低</source>
        <translation>%1 off</translation>
    </message>
    <message>
        <source>%1 保存状态</source>
        <translation>%1 store states</translation>
    </message>
    <message>
        <source>%1 状态: 尚未读取</source>
        <translation>%1 state: not read yet</translation>
    </message>
</context>
<context>
    <name>NetworkDeviceDialog</name>
    <message>
        <source>网络设备</source>
        <translation>Network device</translation>
    </message>
    <message>
        <source>RTU over TCP（透明传输）</source>
        <translation>RTU over TCP (transparent)</translation>
    </message>
    <message>
        <source>Modbus TCP（网关转换）</source>
        <translation>Modbus TCP (converting gateway)</translation>
    </message>
    <message>
        <source>主机</source>
        <translation>Host</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>协议</source>
        <translation>Kind</translation>
    </message>
    <message>
        <source>串口号</source>
        <translation>COM port</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>请填写网关的主机名或 IP 地址（字母、数字、“-”和“.”，IPv6 地址不带方括号）。</source>
        <translation>Enter the gateway&apos;s host name or IP address (letters, digits, &quot;-&quot; and &quot;.&quot;; an IPv6 address without brackets).</translation>
    </message>
    <message>
        <source>comm.ports 中 COM%1 现在打开 %2，连接成功后将被替换。</source>
        <translation>comm.ports has COM%1 open %2 now; it is replaced once the connection works.</translation>
    </message>
    <message>
        <source>正在连接 %1…</source>
        <translation>Connecting to %1…</translation>
    </message>
    <message>
        <source>已连接到 %1，但无法写入 comm.ports：%2</source>
        <translation>Connected to %1, but comm.ports cannot be written: %2</translation>
    </message>
    <message>
        <source>已连接到 %1，正在检测它的协议…</source>
        <translation>Connected to %1; finding out what it speaks…</translation>
    </message>
    <message>
        <source>已连接到 %1，但 Modbus TCP 和 RTU 的读请求（站 %2）都没有应答：请检查协议、端口和站号。再按“连接”将按所选协议保存。</source>
        <translation>Connected to %1, but neither a Modbus TCP nor an RTU read (station %2) was answered: check the kind, the port and the station. Connect again keeps it with the kind chosen.</translation>
    </message>
</context>
<context>
    <name>PortList</name>
    <message>
        <source>（未找到）</source>
        <translation>(not found)</translation>
    </message>
    <message>
        <source>（网络）</source>
        <translation> (network)</translation>
    </message>
</context>
<context>
    <name>StatusLine</name>
    <message>
        <source>COM%1 未打开：%2</source>
        <translation>COM%1 not open: %2</translation>
    </message>
    <message>
        <source>COM%1 已断开：%2</source>
        <translation>COM%1 lost: %2</translation>
    </message>
    <message>
        <source>无应答：请求发出已超过 %1 ms（%2 波特下的应答时间），没有收到回复</source>
        <translation>No reply: more than %1 ms since the request (the reply time at %2 baud)</translation>
    </message>
    <message>
        <source>COM%1 已打开，%2 波特：%3</source>
        <translation>COM%1 open at %2 baud: %3</translation>
    </message>
    <message>
        <source>未选择串口：请在左上方“串口设置”的“串口号”列表中选择一个串口</source>
        <translation>No port chosen: choose one in the Port list of the Serial port panel at the top left</translation>
    </message>
    <message>
        <source>请求未发出：%1</source>
        <translation>Request not sent: %1</translation>
    </message>
    <message>
        <source>COM%1 由 relay-busd（进程 %2）占用：请改用它 listen 设置的 modbus-tcp:// 地址</source>
        <translation>COM%1 is held by relay-busd (PID %2): use the modbus-tcp:// address of its listen setting</translation>
    </message>
    <message>
        <source>COM%1 由 relay-busd（进程 %2）占用：请改用 %3</source>
        <translation>COM%1 is held by relay-busd (PID %2): use %3</translation>
    </message>
    <message>
        <source>异常应答：%1 %2（站 %3，功能 %4）</source>
        <translation>Exception reply: %1 %2 (station %3, function %4)</translation>
    </message>
    <message>
        <source>非法功能</source>
        <translation>illegal function</translation>
    </message>
    <message>
        <source>非法数据地址</source>
        <translation>illegal data address</translation>
    </message>
    <message>
        <source>非法数据值</source>
        <translation>illegal data value</translation>
    </message>
    <message>
        <source>从站设备故障</source>
        <translation>device failure</translation>
    </message>
    <message>
        <source>已确认，正在处理</source>
        <translation>acknowledge</translation>
    </message>
    <message>
        <source>从站设备忙</source>
        <translation>busy</translation>
    </message>
    <message>
        <source>存储奇偶校验错误</source>
        <translation>memory parity error</translation>
    </message>
    <message>
        <source>网关路径不可用</source>
        <translation>gateway path unavailable</translation>
    </message>
    <message>
        <source>网关目标设备无响应</source>
        <translation>gateway target device failed to respond</translation>
    </message>
    <message>
        <source>未知代码</source>
        <translation>unknown code</translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message>
        <source>请选择端口</source>
        <translation>Choose a port from the list.</translation>
    </message>
    <message>
        <source>请选择波特率</source>
        <translation>Choose a baud rate from the list.</translation>
    </message>
    <message>
        <source>串口设置已保存，但串口没有打开。</source>
        <translation>Port settings saved, but the port did not open. </translation>
    </message>
    <message>
        <source>所选的串行端口已被其他设备所使用!</source>
        <translation>The chosen serial port is in use by another device!</translation>
    </message>
    <message>
        <source>串口设置保存成功</source>
        <translation>Port settings saved.</translation>
    </message>
    <message>
        <source>串口设置保存失败</source>
        <translation>Port settings could not be saved.</translation>
    </message>
    <message>
        <source>系统信息</source>
        <translation>System information</translation>
    </message>
    <message>
        <source>系统提示</source>
        <translation>System message</translation>
    </message>
    <message>
        <source>打开串口出错，请确定串口是否已被占用</source>
        <translation>Cannot open the serial port. Check whether another program holds it.</translation>
    </message>
    <message>
        <source>你输入的定时时长格式有误，应该为数字，值范围为50-60000!</source>
        <translation>The poll interval must be a number from 50 to 60000!</translation>
    </message>
    <message>
        <source>请指定正确的设备地址，正确值范围为1-249!</source>
        <translation>Enter a valid station address, from 1 to 249!</translation>
    </message>
    <message>
        <source>TR5630K继电控制器</source>
        <translation>TR5630K Relay Console</translation>
    </message>
    <message>
        <source>置高</source>
        <translation>On</translation>
    </message>
    <message>
        <source>置低</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>保存状态</source>
        <translation>Store</translation>
    </message>
    <message>
        <source>串口设置</source>
        <translation>Serial port</translation>
    </message>
    <message>
        <source>运行状态指示</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>MODBUS设置</source>
        <translation>Modbus settings</translation>
    </message>
    <message>
        <source>数据查询操作</source>
        <translation>Query</translation>
    </message>
    <message>
        <source>I/O状态</source>
        <translation>I/O state</translation>
    </message>
    <message>
        <source>二次开发命令观察窗口</source>
        <translation>Frame monitor</translation>
    </message>
    <message>
        <source>设备ID修改操作(子功能号0x0B )</source>
        <translation>Bus address (sub-function 0x0B)</translation>
    </message>
    <message>
        <source>TR5630K继电控制器 · Modbus RTU · 版本 %1</source>
        <translation>TR5630K Relay Console · Modbus RTU · version %1</translation>
    </message>
    <message>
        <source>串口号</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud</translation>
    </message>
    <message>
        <source>保存设置</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>设备地址</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>功 能 码</source>
        <translation>Func.</translation>
    </message>
    <message>
        <source>超始地址</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>数据长度</source>
        <translation>Count</translation>
    </message>
    <message>
        <source>定时时长(ms)</source>
        <translation>Interval (ms)</translation>
    </message>
    <message>
        <source>单次</source>
        <translation>Once</translation>
    </message>
    <message>
        <source>循环</source>
        <translation>Poll</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>误码率</source>
        <translation>Serial events</translation>
    </message>
    <message>
        <source>测试统计</source>
        <translation>Polls</translation>
    </message>
    <message>
        <source>发送命令:</source>
        <translation>Sent:</translation>
    </message>
    <message>
        <source>将地址       改为</source>
        <translation>From            to</translation>
    </message>
    <message>
        <source>地址值范围为：1-249</source>
        <translation>Range: 1-249</translation>
    </message>
    <message>
        <source>执行</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>读地址</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>数据采集通讯状态指示</source>
        <translation>Link status</translation>
    </message>
    <message>
        <source>无法保存 comm.set：没有设置 HOME，找不到用户的配置文件夹。</source>
        <translation>Cannot save comm.set: HOME is not set, so there is no settings folder.</translation>
    </message>
    <message>
        <source>无法创建文件夹 %1：%2</source>
        <translation>Cannot create the folder %1: %2</translation>
    </message>
    <message>
        <source>无法写入 %1</source>
        <translation>Cannot write %1</translation>
    </message>
    <message numerus="yes">
        <source>（流量日志已丢失 %n 行）</source>
        <translation>
            <numerusform> (%n line of the traffic log lost)</numerusform>
            <numerusform> (%n lines of the traffic log lost)</numerusform>
        </translation>
    </message>
    <message>
        <source>网络设备…</source>
        <translation>Network device…</translation>
    </message>
    <message>
        <source>设备已恢复连接</source>
        <translation>The device is back</translation>
    </message>
    <message>
        <source>COM%1 已重新打开：%2</source>
        <translation>COM%1 is open again: %2</translation>
    </message>
    <message>
        <source>COM%1 的总线由 relay-busd（进程 %2）提供服务。要通过它连接吗（%3）？</source>
        <translation>The bus of COM%1 is served by relay-busd (PID %2). Connect through it (%3)?</translation>
    </message>
    <message>
        <source>“是”打开“网络设备”对话框并填好它的地址；连接成功后 COM%1 改为通过 relay-busd 连接。</source>
        <translation>Yes opens the Network device dialog with its address filled in; once connected, COM%1 goes through relay-busd.</translation>
    </message>
</context>
<context>
    <name>relay::OpenFailure</name>
    <message>
        <source>（系统提示：%1）</source>
        <translation> (the system said: %1)</translation>
    </message>
    <message>
        <source>（未知设备）</source>
        <translation>(unknown device)</translation>
    </message>
    <message>
        <source>没有打开 %1 的权限%2。</source>
        <translation>No permission to open %1%2.</translation>
    </message>
    <message>
        <source>请把当前用户加入设备所属的组 %1：sudo usermod -aG %1 $USER，然后重新登录。</source>
        <translation>Join the device&apos;s group %1: sudo usermod -aG %1 $USER, then log in again.</translation>
    </message>
    <message>
        <source>设备属于 root 组，加入该组不能解决，也不安全。请管理员添加 udev 规则，例如在 /etc/udev/rules.d/60-relay-console.rules 中写入 %1，重新插入设备，并把当前用户加入 dialout 组。</source>
        <translation>The device belongs to group root, which is neither a remedy nor safe to join. Ask the administrator for a udev rule, for example %1 in /etc/udev/rules.d/60-relay-console.rules, then plug the device in again and join group dialout.</translation>
    </message>
    <message>
        <source>设备 %1 不存在%2。</source>
        <translation>Device %1 does not exist%2.</translation>
    </message>
    <message>
        <source>用 relay-console --ports 或 ls /dev/serial/by-id 查看已插入的设备；%1把 COMn 对应到设备，每行一个，例如 COM3=/dev/serial/by-id/…。</source>
        <translation>See the devices plugged in with relay-console --ports or ls /dev/serial/by-id; %1maps COMn to a device, one line each, for example COM3=/dev/serial/by-id/….</translation>
    </message>
    <message>
        <source>文件 %1 </source>
        <translation>the file %1 </translation>
    </message>
    <message>
        <source>comm.ports 文件</source>
        <translation>the file comm.ports </translation>
    </message>
    <message>
        <source>设备 %1 正被其他程序占用%2%3。</source>
        <translation>Device %1 is in use by another program%2%3.</translation>
    </message>
    <message>
        <source>请先关闭该程序。</source>
        <translation>Close that program first.</translation>
    </message>
    <message>
        <source>该总线由 relay-busd（进程 %1）提供服务：请在 comm.ports 中改用 COMn=%2。</source>
        <translation>The bus is served by relay-busd (PID %1): use COMn=%2 in comm.ports.</translation>
    </message>
    <message>
        <source>（进程 %1）</source>
        <translation> (process %1)</translation>
    </message>
    <message>
        <source>（进程 %1 %2）</source>
        <translation> (process %1 %2)</translation>
    </message>
    <message>
        <source>无法打开设备 %1%2。</source>
        <translation>Cannot open device %1%2.</translation>
    </message>
    <message>
        <source>设备 %1 已断开（拔出或被关闭）。</source>
        <translation>Device %1 went away (unplugged or closed).</translation>
    </message>
    <message>
        <source>插回后程序会自行重新打开它。</source>
        <translation>Plug it in again and it opens by itself.</translation>
    </message>
    <message>
        <source>设备 %1 的锁文件 %2 是已结束的进程 %3 留下的，但无法删除（%4）。</source>
        <translation>The lock file %2 of %1 was left by process %3, which has ended, but cannot be removed (%4).</translation>
    </message>
    <message>
        <source>请删除它：sudo rm %1</source>
        <translation>Remove it: sudo rm %1</translation>
    </message>
    <message>
        <source>设备 %1 的锁文件 %2 无法读取（%3）。</source>
        <translation>The lock file %2 of %1 cannot be read as a lock (%3).</translation>
    </message>
    <message>
        <source>若没有其他程序在使用该设备，请删除它：sudo rm %1</source>
        <translation>If no other program uses the device, remove it: sudo rm %1</translation>
    </message>
    <message>
        <source>找不到主机 %1%2。</source>
        <translation>Host of %1 not found%2.</translation>
    </message>
    <message>
        <source>请检查 comm.ports 中网关的名称或地址。</source>
        <translation>Check the gateway&apos;s name or address in comm.ports.</translation>
    </message>
    <message>
        <source>%1 拒绝连接%2。</source>
        <translation>%1 refused the connection%2.</translation>
    </message>
    <message>
        <source>请检查网关的端口号，以及网关是否正被其他程序连接。</source>
        <translation>Check the gateway&apos;s port, and whether another program is connected to it.</translation>
    </message>
    <message>
        <source>连接 %1 超时：%2 秒内没有应答。</source>
        <translation>No answer from %1 in %2 s.</translation>
    </message>
    <message>
        <source>请检查网关是否通电、地址是否正确、网络是否连通。</source>
        <translation>Check that the gateway is powered, its address is right and the network reaches it.</translation>
    </message>
    <message>
        <source>无法连接 %1%2。</source>
        <translation>Cannot connect to %1%2.</translation>
    </message>
    <message>
        <source>到 %1 的连接已断开。</source>
        <translation>The connection to %1 was lost.</translation>
    </message>
    <message>
        <source>程序会定时重新连接。</source>
        <translation>It is made again from time to time.</translation>
    </message>
    <message>
        <source>无法访问 %1：当前用户不能进入文件夹 %2%3。</source>
        <translation>%1 cannot be reached: this user may not enter the folder %2%3.</translation>
    </message>
    <message>
        <source>ls -ld %1 可查看它的所有者和权限；请管理员允许当前用户进入它，或改用它之外的设备路径（ls /dev/serial/by-id）。</source>
        <translation>ls -ld %1 shows its owner and rights; the administrator can let this user enter it, or the device can be named by a path outside it (ls /dev/serial/by-id).</translation>
    </message>
</context>
</TS>
