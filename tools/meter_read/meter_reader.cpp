#include "meter_reader.h"

#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "dlms/object_collection.h"

namespace {

constexpr int kBuffer = 2;
constexpr int kCaptureObjects = 3;

QString error_text(int code)
{
    return QString::fromStdString(dlms::error_message(code)) + QStringLiteral(" (") + QString::number(code) +
           QLatin1Char(')');
}

}  // namespace

MeterReader::MeterReader(ReadOptions options, QTextStream& out, QTextStream& err, QObject* parent)
    : QObject(parent), options_(std::move(options)), out_(out), err_(err)
{
    connect(&controller_, &DLMSController::state_changed, this, &MeterReader::on_state_changed);
    connect(&controller_, &DLMSController::object_read, this, &MeterReader::on_object_read);
    connect(&controller_, &DLMSController::error_request, this, &MeterReader::on_error_request);
    connect(&controller_, &DLMSController::no_meter_answer, this, &MeterReader::on_no_meter_answer);
}

void MeterReader::start()
{
    Channel channel;
    channel.physical_address = std::to_string(options_.address);
    if (options_.serial.isEmpty()) {
        channel.connection_type = static_cast<uint8_t>(options_.wrapper ? ConnectionTypeMeter::TCP_WRAPPER
                                                                        : ConnectionTypeMeter::TCP_HDLC);
        channel.parameters = options_.host.toStdString() + ":" + std::to_string(options_.port);
        channel.server_wport = options_.server_wport;
    } else {
        channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::RS485);
        channel.parameters = std::to_string(options_.baud) + ":" + std::to_string(options_.stop_bits) + ":" +
                             std::to_string(options_.parity);
        controller_.set_rs485_port(options_.serial);
    }
    meter_.meter_id = "meter_read";
    meter_.channels = {channel};
    MeterAccessPolicy policy;
    policy.meter_id = meter_.meter_id;
    MeterSecurity security;
    security.encrypt_type = static_cast<EncryptTypes>(options_.encrypt_type);
    security.password = options_.password;
    security.ciphering = options_.ciphering;
    security.block_cipher_key = options_.block_cipher_key;
    security.authentication_key = options_.authentication_key;
    policy.security_list = {security};
    if (options_.ciphering != CipheringPolicy::None || security.encrypt_type == EncryptTypes::HighGmac) {
        counter_db_ = std::make_unique<ServiceDb>(options_.counter_db);
        if (counter_db_->open() != ServiceDb::Status::Ok) {
            err_ << "meter_read: " << counter_db_->error() << Qt::endl;
            finish(Usage);
            return;
        }
        counters_ = std::make_unique<InvocationCounters>(counter_db_.get());
        controller_.set_ciphering(options_.system_title, counters_.get());
    }
    controller_.set_wait_meter_timeout(options_.timeout_sec);
    controller_.connect_to_meter(meter_, policy);
}

QString MeterReader::where() const
{
    const QString line = options_.serial.isEmpty() ? options_.host + QLatin1Char(':') + QString::number(options_.port)
                                                   : options_.serial;
    return line + QStringLiteral(" (address ") + QString::number(options_.address) + QLatin1Char(')');
}

void MeterReader::on_state_changed(DLMSControllerStates state)
{
    if (state == DLMSControllerStates::ConnectedToMeter) {
        connected_ = true;
        read_next();
    } else if (state == DLMSControllerStates::WrongMeterPassword) {
        err_ << "meter_read: wrong password: the meter refused the association at " << where() << Qt::endl;
        finish(WrongPassword);
    }
}

void MeterReader::on_no_meter_answer(const DeviceDescription&)
{
    if (!connected_)
        err_ << "meter_read: no answer from the meter at " << where() << Qt::endl;
    else if (next_ < options_.objects.size())
        err_ << "meter_read: " << options_.objects[next_].text << ": no answer from the meter" << Qt::endl;
    else
        err_ << "meter_read: the meter stopped answering" << Qt::endl;
    finish(NoAnswer);
}

bool MeterReader::needs_capture_objects() const
{
    const ObjectToRead& o = options_.objects[next_];
    return o.class_id == dlms::cosem_class::ProfileGeneric && o.attribute == kBuffer &&
           (options_.entries || options_.range);
}

void MeterReader::read_next()
{
    if (done_)
        return;
    if (next_ >= options_.objects.size()) {
        finish(failed_ ? SomeFailed : AllRead);
        return;
    }
    // Columns first: they make the clock column of the rows a date-time and give the range its column.
    reading_capture_objects_ = needs_capture_objects();
    read_current(reading_capture_objects_ ? kCaptureObjects : options_.objects[next_].attribute);
}

void MeterReader::read_current(int attribute)
{
    const ObjectToRead& o = options_.objects[next_];
    dlms::CosemObject* object = controller_.find_object_by_LN(QString::fromStdString(o.obis), o.class_id);
    if (object == nullptr)
        object = dlms::create_object(o.class_id, o.obis).release();
    const bool buffer = o.class_id == dlms::cosem_class::ProfileGeneric && attribute == kBuffer;
    controller_.read_object(object, attribute, buffer ? options_.range : std::nullopt,
                            buffer ? options_.entries : std::nullopt);
}

void MeterReader::on_object_read(dlms::CosemObject* object, const DeviceDescription&, int error_code)
{
    if (done_ || next_ >= options_.objects.size())
        return;
    const ObjectToRead o = options_.objects[next_];
    if (error_code != dlms::Ok || object == nullptr) {
        fail(o.text + QStringLiteral(": value not understood: ") + error_text(error_code));
    } else if (reading_capture_objects_) {
        reading_capture_objects_ = false;
        read_current(o.attribute);
        return;
    } else {
        print_value(*object, o.attribute);
        if (controller_.last_ignored_bytes() != 0)
            err_ << "meter_read: " << o.text << ": " << controller_.last_ignored_bytes()
                 << " bytes after the value in the answer ignored" << Qt::endl;
    }
    ++next_;
    read_next();
}

void MeterReader::on_error_request(dlms::CosemObject*, const DeviceDescription&, int error_code)
{
    if (done_ || next_ >= options_.objects.size())
        return;
    fail(options_.objects[next_].text + QStringLiteral(": ") + error_text(error_code));
    ++next_;
    read_next();
}

void MeterReader::print_value(dlms::CosemObject& object, int attribute)
{
    const QString name = options_.objects[next_].text;
    const auto* profile = dynamic_cast<const dlms::ProfileGenericObject*>(&object);
    if (profile != nullptr && attribute == kBuffer) {
        out_ << name << ": " << profile->buffer().size() << " rows" << Qt::endl;
        for (const auto& row : profile->buffer()) {
            QStringList cells;
            for (const std::string& cell : dlms::ProfileGenericObject::row_texts(row))
                cells << QString::fromStdString(cell);
            out_ << "  " << cells.join(QStringLiteral(" | ")) << Qt::endl;
        }
        return;
    }
    out_ << name << ": " << QString::fromStdString(object.attribute(attribute).to_string()) << Qt::endl;
}

void MeterReader::fail(const QString& line)
{
    failed_ = true;
    err_ << "meter_read: " << line << Qt::endl;
}

void MeterReader::finish(int exit_code)
{
    if (done_)
        return;
    done_ = true;
    controller_.reset_connection_from_meter(meter_);
    emit finished(exit_code);
}
