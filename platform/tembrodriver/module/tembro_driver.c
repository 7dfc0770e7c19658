// SPDX-License-Identifier: GPL-2.0-only
/*
 * The co-processor's serial driver as a kernel module, for the emulated
 * controller: the file /proc/tembro_driver over a UART (ttyS1 unless the
 * parameter "line" names another).
 *
 * It is the model the FUSE stand-in serves on a PC, in the kernel:
 *  - read and write never block: an empty read fails with EAGAIN, a write
 *    that finds the UART's transmit buffer full takes what fits, or fails
 *    with EAGAIN when nothing fits;
 *  - the file has no poll handler, so poll reports it always ready;
 *  - it holds at most rx_buffer received bytes; what the line brings while
 *    they are full is lost and counted as an overrun, as a UART's FIFO
 *    would lose it, for the line has no flow control;
 *  - private requests: 314 drops the bytes held for reading, 628 sets the
 *    line rate (the rate in bit/s as the argument value), 1256 stores the
 *    number of bytes held through its pointer argument;
 *  - /proc/tembro_driver_counters prints its counters as one line;
 *  - writing 1 to its parameter "reset" makes it report a reset of its
 *    device, as after the co-processor's brown-out: reads, writes and
 *    requests fail with EIO, and what it held is lost, until the file is
 *    opened again.
 *
 * The UART is taken from the kernel (as a line discipline on the tty, opened
 * exclusively), so no process can open the tty while the module has it.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/tty.h>
#include <linux/tty_driver.h>
#include <linux/tty_ldisc.h>
#include <linux/uaccess.h>

#define TEMBRO_CLEAR_RECEIVE_BUFFER 314
#define TEMBRO_SET_LINE_RATE 628
#define TEMBRO_BYTES_WAITING 1256

/* The emulated 16550's clock gives at most this rate; a higher rate asked
 * for runs the UART at it (see uart_rate_for). */
#define TEMBRO_UART_TOP_RATE 115200

static char *line = "ttyS1";
module_param(line, charp, 0444);
MODULE_PARM_DESC(line, "The UART to the co-processor (default ttyS1)");

static unsigned int rx_buffer = 4096;
module_param(rx_buffer, uint, 0444);
MODULE_PARM_DESC(rx_buffer, "Received bytes held for reading at most (default 4096)");

static unsigned int rate = 921600;
module_param(rate, uint, 0444);
MODULE_PARM_DESC(rate, "Line rate in bit/s until a 628 request sets one (default 921600)");

static bool in_reset;
module_param_named(reset, in_reset, bool, 0644);
MODULE_PARM_DESC(reset, "Write 1: the device was reset; the file fails until opened again");

struct tembro_counters {
	u64 received;      /* bytes the line brought */
	u64 read;          /* bytes handed to readers */
	u64 written;       /* bytes taken from writers */
	u64 overruns;      /* bytes lost at the full receive buffer */
	u64 uart_overruns; /* overruns the UART itself reported */
	u64 refused_writes;
	u64 empty_reads;
};

static struct {
	struct tty_struct *tty;
	/* The receive ring, its counters and the rates, under lock. */
	spinlock_t lock;
	u8 *ring;
	size_t head; /* next byte to read */
	size_t held;
	struct tembro_counters counters;
	u32 rate;      /* as asked */
	u32 uart_rate; /* as the UART runs */
	/* One writer at a time reaches the UART. */
	struct mutex write_mutex;
	struct proc_dir_entry *file;
	struct proc_dir_entry *counters_file;
} tembro;

/* Rates up to the UART's top run as asked; above it, at its top. The
 * emulated UART moves bytes as fast as the emulator does whatever its
 * divisor, so the rate changes only what the UART's receive timeout waits. */
static u32 uart_rate_for(u32 asked)
{
	return min_t(u32, asked, TEMBRO_UART_TOP_RATE);
}

/* Raw 8N1, receiver on, modem lines and flow control off. */
static void tembro_configure(struct tty_struct *tty, u32 asked)
{
	struct ktermios termios;
	unsigned long flags;
	u32 uart_rate = uart_rate_for(asked);

	down_read(&tty->termios_rwsem);
	termios = tty->termios;
	up_read(&tty->termios_rwsem);
	termios.c_iflag = 0;
	termios.c_oflag = 0;
	termios.c_lflag = 0;
	termios.c_cflag = CS8 | CREAD | CLOCAL;
	tty_termios_encode_baud_rate(&termios, uart_rate, uart_rate);
	tty_set_termios(tty, &termios);

	spin_lock_irqsave(&tembro.lock, flags);
	tembro.rate = asked;
	tembro.uart_rate = uart_rate;
	spin_unlock_irqrestore(&tembro.lock, flags);
}

/* The line discipline: takes every byte the UART brings into the ring. */

static int tembro_ldisc_open(struct tty_struct *tty)
{
	return tty == tembro.tty ? 0 : -EBUSY;
}

static void tembro_ldisc_close(struct tty_struct *tty)
{
}

static int tembro_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp,
			       int count)
{
	unsigned long flags;
	int i;

	spin_lock_irqsave(&tembro.lock, flags);
	for (i = 0; i < count; i++) {
		if (fp && fp[i] == TTY_OVERRUN)
			tembro.counters.uart_overruns++;
		tembro.counters.received++;
		if (tembro.held == rx_buffer) {
			tembro.counters.overruns++;
			continue;
		}
		tembro.ring[(tembro.head + tembro.held) % rx_buffer] = cp[i];
		tembro.held++;
	}
	spin_unlock_irqrestore(&tembro.lock, flags);
	/* All taken: what did not fit is lost, never held back on the line. */
	return count;
}

/*
 * No owner: the discipline stays on the line for as long as the module is
 * loaded, and a reference the tty held on the module would keep it from
 * ever being unloaded. The module's exit takes the discipline off the line
 * before it goes.
 */
static struct tty_ldisc_ops tembro_ldisc = {
	.num = N_DEVELOPMENT,
	.name = "tembro",
	.open = tembro_ldisc_open,
	.close = tembro_ldisc_close,
	.receive_buf2 = tembro_receive_buf2,
};

/* The driver file. */

static int tembro_open(struct inode *inode, struct file *file)
{
	unsigned long flags;

	if (READ_ONCE(in_reset)) {
		/* What the device held went with its reset. */
		spin_lock_irqsave(&tembro.lock, flags);
		tembro.head = 0;
		tembro.held = 0;
		spin_unlock_irqrestore(&tembro.lock, flags);
		WRITE_ONCE(in_reset, false);
	}
	return nonseekable_open(inode, file);
}

static ssize_t tembro_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	u8 chunk[256];
	size_t done = 0;
	unsigned long flags;

	if (READ_ONCE(in_reset))
		return -EIO;

	while (done < count) {
		size_t n, first;

		spin_lock_irqsave(&tembro.lock, flags);
		n = min3(count - done, tembro.held, sizeof(chunk));
		if (n == 0 && done == 0)
			tembro.counters.empty_reads++;
		first = min(n, rx_buffer - tembro.head);
		memcpy(chunk, tembro.ring + tembro.head, first);
		memcpy(chunk + first, tembro.ring, n - first);
		tembro.head = (tembro.head + n) % rx_buffer;
		tembro.held -= n;
		tembro.counters.read += n;
		spin_unlock_irqrestore(&tembro.lock, flags);
		if (n == 0)
			break;
		/* The bytes are off the ring: a fault here loses them, as a
		 * reader that hands the driver a bad buffer deserves. */
		if (copy_to_user(buf + done, chunk, n))
			return done > 0 ? done : -EFAULT;
		done += n;
	}
	return done > 0 ? done : -EAGAIN;
}

static ssize_t tembro_write(struct file *file, const char __user *buf, size_t count,
			    loff_t *pos)
{
	struct tty_struct *tty = tembro.tty;
	u8 chunk[256];
	size_t done = 0;
	unsigned long flags;

	if (READ_ONCE(in_reset))
		return -EIO;
	mutex_lock(&tembro.write_mutex);
	while (done < count) {
		size_t n = min(count - done, sizeof(chunk));
		int room = tty_write_room(tty);
		int taken;

		if (room <= 0)
			break;
		n = min_t(size_t, n, room);
		if (copy_from_user(chunk, buf + done, n)) {
			mutex_unlock(&tembro.write_mutex);
			return done > 0 ? done : -EFAULT;
		}
		taken = tty->ops->write(tty, chunk, n);
		if (taken <= 0)
			break;
		done += taken;
		if (taken < n)
			break;
	}
	mutex_unlock(&tembro.write_mutex);

	spin_lock_irqsave(&tembro.lock, flags);
	tembro.counters.written += done;
	if (done == 0 && count > 0)
		tembro.counters.refused_writes++;
	spin_unlock_irqrestore(&tembro.lock, flags);
	if (done == 0 && count > 0)
		return -EAGAIN;
	return done;
}

static long tembro_ioctl(struct file *file, unsigned int request, unsigned long arg)
{
	unsigned long flags;
	s32 held;

	if (READ_ONCE(in_reset))
		return -EIO;
	switch (request) {
	case TEMBRO_CLEAR_RECEIVE_BUFFER:
		spin_lock_irqsave(&tembro.lock, flags);
		tembro.head = 0;
		tembro.held = 0;
		spin_unlock_irqrestore(&tembro.lock, flags);
		return 0;
	case TEMBRO_SET_LINE_RATE:
		if (arg == 0 || arg > U32_MAX)
			return -EINVAL;
		tembro_configure(tembro.tty, arg);
		return 0;
	case TEMBRO_BYTES_WAITING:
		spin_lock_irqsave(&tembro.lock, flags);
		held = tembro.held;
		spin_unlock_irqrestore(&tembro.lock, flags);
		if (put_user(held, (s32 __user *)arg))
			return -EFAULT;
		return 0;
	default:
		/* Terminal requests too: the file is not a terminal. */
		return -ENOTTY;
	}
}

static const struct proc_ops tembro_file_ops = {
	.proc_open = tembro_open,
	.proc_read = tembro_read,
	.proc_write = tembro_write,
	.proc_lseek = no_llseek,
	.proc_ioctl = tembro_ioctl,
	/* No .proc_poll: poll reports the file always readable and writable. */
};

/* The same words as the FUSE stand-in's counters, and the UART's rate. */
static int tembro_counters_show(struct seq_file *m, void *v)
{
	struct tembro_counters c;
	u32 asked, uart_rate;
	size_t held;
	unsigned long flags;

	spin_lock_irqsave(&tembro.lock, flags);
	c = tembro.counters;
	held = tembro.held;
	asked = tembro.rate;
	uart_rate = tembro.uart_rate;
	spin_unlock_irqrestore(&tembro.lock, flags);
	seq_printf(m,
		   "driver rate %u uart-rate %u held %zu received %llu read %llu written %llu "
		   "overruns %llu uart-overruns %llu refused-writes %llu empty-reads %llu\n",
		   asked, uart_rate, held, c.received, c.read, c.written, c.overruns,
		   c.uart_overruns, c.refused_writes, c.empty_reads);
	return 0;
}

static int tembro_counters_open(struct inode *inode, struct file *file)
{
	return single_open(file, tembro_counters_show, NULL);
}

static const struct proc_ops tembro_counters_ops = {
	.proc_open = tembro_counters_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static void tembro_release_line(struct tty_struct *tty)
{
	tty_lock(tty);
	if (tty->ops->close)
		tty->ops->close(tty, NULL);
	tty_ldisc_flush(tty);
	tty_unlock(tty);
	tty_kclose(tty);
}

static int __init tembro_init(void)
{
	struct tty_struct *tty;
	dev_t dev;
	int ret;

	if (rx_buffer == 0 || rate == 0)
		return -EINVAL;
	spin_lock_init(&tembro.lock);
	mutex_init(&tembro.write_mutex);
	tembro.ring = kmalloc(rx_buffer, GFP_KERNEL);
	if (!tembro.ring)
		return -ENOMEM;

	ret = tty_dev_name_to_number(line, &dev);
	if (ret) {
		pr_err("tembro_driver: no tty %s\n", line);
		goto free_ring;
	}
	ret = tty_register_ldisc(&tembro_ldisc);
	if (ret)
		goto free_ring;

	tty = tty_kopen_exclusive(dev);
	if (IS_ERR(tty)) {
		ret = PTR_ERR(tty);
		pr_err("tembro_driver: cannot open %s: %d\n", line, ret);
		goto unregister;
	}
	ret = tty->ops->open ? tty->ops->open(tty, NULL) : -ENODEV;
	if (ret) {
		tty_unlock(tty);
		tty_kclose(tty);
		goto unregister;
	}
	clear_bit(TTY_HUPPED, &tty->flags);
	tty_unlock(tty);
	tembro.tty = tty;
	tembro_configure(tty, rate);

	ret = tty_set_ldisc(tty, N_DEVELOPMENT);
	if (ret) {
		pr_err("tembro_driver: cannot attach to %s: %d\n", line, ret);
		goto release;
	}

	tembro.file = proc_create("tembro_driver", 0660, NULL, &tembro_file_ops);
	tembro.counters_file = proc_create("tembro_driver_counters", 0444, NULL,
					   &tembro_counters_ops);
	if (!tembro.file || !tembro.counters_file) {
		ret = -ENOMEM;
		goto remove;
	}
	pr_info("tembro_driver: /proc/tembro_driver on %s, %u bit/s (UART %u)\n", line, rate,
		uart_rate_for(rate));
	return 0;

remove:
	proc_remove(tembro.counters_file);
	proc_remove(tembro.file);
release:
	tembro_release_line(tty);
unregister:
	tty_unregister_ldisc(&tembro_ldisc);
free_ring:
	kfree(tembro.ring);
	return ret;
}

static void __exit tembro_exit(void)
{
	/* proc_remove waits until no reader or writer is inside the file. */
	proc_remove(tembro.counters_file);
	proc_remove(tembro.file);
	tembro_release_line(tembro.tty);
	tty_unregister_ldisc(&tembro_ldisc);
	kfree(tembro.ring);
}

module_init(tembro_init);
module_exit(tembro_exit);

MODULE_DESCRIPTION("The co-processor's serial driver file over a UART");
MODULE_LICENSE("GPL v2");
